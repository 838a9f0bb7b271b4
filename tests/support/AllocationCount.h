// Counts heap allocations while counting is on: those of the calling thread,
// or those of every thread of the process. The process's malloc family is
// replaced (operator new ends there too), so allocations inside loaded
// modules and libraries are seen as well. A program that uses it links
// SorvaneTestAllocationCount, which brings the replacements.
#pragma once

namespace testsupport {

enum class CountedThreads { Calling, All };

// Starts counting from zero.
void beginCountingAllocations(CountedThreads threads = CountedThreads::Calling);
// Stops the counting begun on this thread; how many allocations it saw.
long endCountingAllocations();

}  // namespace testsupport
