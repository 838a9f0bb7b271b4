// Reading and writing property lists. Binary (bplist00) and XML through
// libplist; the older text format ("{ key = value; }", "( a, b )", quoted and
// bare strings, <hex data>) by a reader of our own, read only.
#pragma once

#include <Platform/Foundation.h>
#include <Platform/NSData.h>
#include <Platform/PropertyList.h>

#include <cstddef>
#include <optional>
#include <span>

enum NSPropertyListFormat : NSUInteger {
    NSPropertyListOpenStepFormat = 1,
    NSPropertyListXMLFormat_v1_0 = 100,
    NSPropertyListBinaryFormat_v1_0 = 200,
};
using NSPropertyListReadOptions = NSUInteger;
using NSPropertyListWriteOptions = NSUInteger;
inline constexpr NSPropertyListReadOptions NSPropertyListImmutable = 0;

// Errors of this class: NSCocoaErrorDomain, with a description naming what
// is wrong (and where, for text formats).
inline constexpr const char* NSCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr long NSPropertyListReadCorruptError = 3840;
inline constexpr long NSPropertyListWriteInvalidError = 3851;

class NSPropertyListSerialization {
public:
    // Containers nest at most this deep in anything read or written; deeper
    // input is refused before it can exhaust a thread's stack.
    static constexpr size_t kMaximumNestingDepth = 512;
    // A binary property list may refer to one object many times; what it
    // expands to (64 bytes per value plus its text or data) may not exceed
    // this, so a few kilobytes cannot claim gigabytes.
    static constexpr uint64_t kMaximumExpandedSize = uint64_t(64) << 20;

    // Writes `plist` in the binary format (version 1.0) or as XML. Nothing,
    // with NSPropertyListWriteInvalidError, when the value holds a
    // ForeignObject or nests too deep, or when the format is the older text
    // format (which is read only). Options are ignored.
    static std::optional<NSData> dataWithPropertyList(const PropertyList& plist, NSPropertyListFormat format,
                                                      NSPropertyListWriteOptions options, NSErrorPtr* outError);

    // Reads a property list in any of the three formats, told apart by their
    // first bytes: "bplist00" is binary, "<?xml", "<!DOCTYPE" or "<plist"
    // (after white space) is XML, anything else the older text format. The
    // format read is stored through `format` when it is not null. Nothing,
    // with NSPropertyListReadCorruptError, when the data is not a property
    // list. Integers read as signed 64-bit values; the older text format has
    // only strings, data, arrays and dictionaries.
    static std::optional<PropertyList> propertyListWithData(std::span<const uint8_t> data,
                                                            NSPropertyListReadOptions options,
                                                            NSPropertyListFormat* format, NSErrorPtr* outError);
};
