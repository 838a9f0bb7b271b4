// Checks of untrusted bytes before libplist sees them, for input libplist
// does not survive: it reads and frees containers recursively (a few hundred
// kilobytes of nested arrays exhaust a thread's stack), it aborts the process
// on a string holding a NUL character, and it copies a binary object once per
// reference to it (a few kilobytes of objects that refer to each other twice
// over expand to gigabytes). Each check returns the fault it finds, or an
// empty text; structure it cannot follow passes, for libplist to refuse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

struct PropertyListLimits {
    size_t maximumDepth;          // containers inside containers
    uint64_t maximumExpandedSize; // bytes, counting each value as 64 plus its text or data
};

// Containers nested too deep along some path, a container that holds
// itself, an expansion beyond the size limit, or a UTF-16 string holding U+0000.
std::string screenBinaryPropertyList(std::span<const uint8_t> data, const PropertyListLimits& limits);

// <array> and <dict> elements (outside comments, CDATA sections and
// declarations) opened too deep, an <integer> whose value lies outside -2^63
// to 2^64 - 1 (libplist would read another value, -2^64 + 1 as 1), or a NUL
// byte anywhere.
std::string screenXMLPropertyList(std::string_view text, const PropertyListLimits& limits);
