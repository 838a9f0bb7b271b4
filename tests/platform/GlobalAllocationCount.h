// Counts the heap allocations that any thread of a test program makes through
// operator new while counting is on. A program that uses it compiles in
// GlobalAllocationCount.cpp, which replaces its global allocation functions.
#pragma once

namespace allocationcount {

// Starts counting from zero.
void begin();
// Stops counting; how many allocations were made since begin().
long end();

} // namespace allocationcount
