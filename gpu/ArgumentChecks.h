// Checks of the arguments the VM hands to cudabridge (offsets, sizes, capacities, and
// what the VM told about a host buffer), made before any of them reaches the driver or
// touches the VM's memory.
//
// Each check is a pure function of the caller's values: it answers with the text of
// the refusal, or with nothing when the values are sound. The native methods raise
// that text as the bridge's exception and return their failure value; a unit test
// calls the same functions without a VM or a driver.
//
// Offsets, byte counts and capacities arrive as signed 64-bit values (jlong); device
// pointers and host addresses as the raw 64-bit value of the driver or the caller.
// A range is sound when its end, one past its last byte, is itself a 64-bit address.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace cudabridge {

using Refusal = std::optional<std::string>;

// The largest capacity a direct byte buffer can have: the VM keeps it as a Java int.
inline constexpr int64_t kMaxDirectBufferCapacity = std::numeric_limits<int32_t>::max();
// The longest Java array, and so the largest compile output that can be returned.
inline constexpr uint64_t kMaxJavaArrayLength = std::numeric_limits<int32_t>::max();

namespace detail {

inline std::string concat(std::initializer_list<std::string_view> parts) {
    std::string text;
    for (std::string_view part : parts) {
        text += part;
    }
    return text;
}

inline std::string number(int64_t value) {
    return std::to_string(value);
}

}  // namespace detail

namespace detail {

// The refusal's text, built only when a check fails: kept out of line so that the
// checks themselves, called on every copy and launch, stay a few comparisons.
[[gnu::cold, gnu::noinline]] inline Refusal negativeText(std::string_view method, std::string_view argument,
                                                         int64_t value) {
    return concat({method, ": ", argument, " is negative (", number(value), ")"});
}

}  // namespace detail

// A byte count or offset below zero means nothing; refused before it turns into a
// huge unsigned size.
inline Refusal negativeRefusal(std::string_view method, std::string_view argument, int64_t value) {
    if (value >= 0) {
        return std::nullopt;
    }
    return detail::negativeText(method, argument, value);
}

// [offset, offset + bytes) must lie inside a host buffer of `capacity` bytes, without
// the sum ever being formed where it could overflow.
inline Refusal hostRangeRefusal(std::string_view method, std::string_view offsetName, int64_t offset,
                                int64_t bytes, int64_t capacity) {
    if (Refusal refusal = negativeRefusal(method, offsetName, offset)) {
        return refusal;
    }
    if (Refusal refusal = negativeRefusal(method, "bytes", bytes)) {
        return refusal;
    }
    if (capacity >= 0 && bytes <= capacity && offset <= capacity - bytes) {
        return std::nullopt;
    }
    return detail::concat({method, ": ", offsetName, " + bytes (", detail::number(offset), " + ",
                           detail::number(bytes), ") exceeds the buffer's capacity of ",
                           detail::number(capacity), " bytes"});
}

// What the bridge learnt from the VM about the host side of a copy.
struct HostBuffer {
    bool direct = false;     // the VM gave an address: a direct buffer
    bool writable = false;   // not a read-only view, which may sit on a read-only mapping
    int64_t capacity = 0;    // as the VM reports it
};

// The host side of memcpyHtoD (read) and memcpyDtoH (written): a direct buffer, writable
// when the copy writes it, with [offset, offset + bytes) inside its capacity.
inline Refusal hostCopyRefusal(std::string_view method, const HostBuffer& buffer, bool written,
                               std::string_view offsetName, int64_t offset, int64_t bytes) {
    if (!buffer.direct) {
        return detail::concat({method, " requires a direct buffer"});
    }
    if (written && !buffer.writable) {
        return detail::concat({method, " requires a writable buffer"});
    }
    return hostRangeRefusal(method, offsetName, offset, bytes, buffer.capacity);
}

// pointer + offset + bytes must not wrap around the 64-bit address space. The device
// side cannot be measured by the bridge (allocation sizes are the driver's), but a
// range that wraps is never memory.
inline Refusal deviceRangeRefusal(std::string_view method, std::string_view pointerName, uint64_t pointer,
                                  std::string_view offsetName, int64_t offset, int64_t bytes) {
    if (Refusal refusal = negativeRefusal(method, offsetName, offset)) {
        return refusal;
    }
    if (Refusal refusal = negativeRefusal(method, "bytes", bytes)) {
        return refusal;
    }
    constexpr uint64_t top = std::numeric_limits<uint64_t>::max();
    const auto offsetValue = static_cast<uint64_t>(offset);
    if (offsetValue <= top - pointer && static_cast<uint64_t>(bytes) <= top - pointer - offsetValue) {
        return std::nullopt;
    }
    return detail::concat({method, ": ", pointerName, " + ", offsetName,
                           " + bytes runs past the end of the 64-bit address space"});
}

// Same as above for the device-to-device copies, which take no offsets.
inline Refusal deviceRangeRefusal(std::string_view method, std::string_view pointerName, uint64_t pointer,
                                  int64_t bytes) {
    if (Refusal refusal = negativeRefusal(method, "bytes", bytes)) {
        return refusal;
    }
    if (static_cast<uint64_t>(bytes) <= std::numeric_limits<uint64_t>::max() - pointer) {
        return std::nullopt;
    }
    return detail::concat({method, ": ", pointerName, " + bytes runs past the end of the 64-bit address space"});
}

// A direct byte buffer over caller-given memory: a capacity the VM can hold (it
// would otherwise cut it to 32 bits or refuse it with an error of its own) over an
// address that is not null and does not wrap.
inline Refusal viewRefusal(uint64_t address, int64_t capacity) {
    constexpr std::string_view method = "hostView";
    if (Refusal refusal = negativeRefusal(method, "capacity", capacity)) {
        return refusal;
    }
    if (capacity > kMaxDirectBufferCapacity) {
        return detail::concat({method, ": capacity ", detail::number(capacity),
                               " is more than a direct buffer can hold (",
                               detail::number(kMaxDirectBufferCapacity), " bytes)"});
    }
    if (address == 0) {
        return detail::concat({method, ": address is null"});
    }
    if (static_cast<uint64_t>(capacity) > std::numeric_limits<uint64_t>::max() - address) {
        return detail::concat({method, ": address + capacity runs past the end of the 64-bit address space"});
    }
    return std::nullopt;
}

// Grid and block extents reach the driver as unsigned values; a negative one would
// become a request for billions of blocks or threads.
inline Refusal launchExtentRefusal(int32_t gridX, int32_t blockX) {
    if (Refusal refusal = negativeRefusal("launchKernel", "gridX", gridX)) {
        return refusal;
    }
    return negativeRefusal("launchKernel", "blockX", blockX);
}

// One offset and one size per device pointer.
inline Refusal launchArraysRefusal(int32_t pointers, int32_t offsets, int32_t sizes) {
    if (offsets == pointers && sizes == pointers) {
        return std::nullopt;
    }
    return std::string("launchKernel requires one offset and one size per pointer");
}

// NVRTC's output goes back as one Java byte array; a larger size is refused before
// any buffer is made for it.
inline Refusal compileOutputRefusal(uint64_t size) {
    if (size <= kMaxJavaArrayLength) {
        return std::nullopt;
    }
    return std::string("compile output is too large for a Java byte array");
}

}  // namespace cudabridge
