// Nesting checks run before libplist sees untrusted bytes: libplist reads and
// frees containers recursively, so a few hundred kilobytes of nested arrays
// would exhaust a thread's stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// False when a binary property list nests containers deeper than
// maximumDepth along some path, or refers to itself. Data whose structure
// cannot be followed passes, for libplist to refuse.
bool binaryPropertyListNestsWithin(std::span<const uint8_t> data, size_t maximumDepth);

// False when the <array> and <dict> elements of an XML property list (outside
// comments, CDATA sections and declarations) open deeper than maximumDepth.
bool xmlPropertyListNestsWithin(std::string_view text, size_t maximumDepth);
