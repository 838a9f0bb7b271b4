// The GPU bridge's argument checks at their edges, without a VM or a driver.
#include "ArgumentChecks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

using cudabridge::HostBuffer;
using cudabridge::Refusal;

// The int64 extremes probe whether offset + bytes is judged without signed overflow; kTop is the
// last 64-bit address.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr uint64_t kTop = std::numeric_limits<uint64_t>::max();

// Maps an accepted (empty) result to a fixed marker. Accepted and refused cases then compare in
// one EXPECT_EQ, and a failure prints readable text.
std::string text(const Refusal& refusal) {
    return refusal.value_or("<accepted>");
}

TEST(GpuArgumentChecks, HostRangeAcceptsEveryFitUpToTheCapacity) {
    struct Fit {
        int64_t offset, bytes, capacity;
    };
    // Every fit ends at or before the capacity. This includes an empty range at the very end ({8,
    // 0, 8}) and ranges summing exactly to kMax ({1, kMax - 1, kMax}), where an overflowing
    // addition would misjudge the result.
    for (Fit fit : {Fit{0, 8, 8}, Fit{8, 0, 8}, Fit{4, 4, 8}, Fit{0, 0, 0}, Fit{kMax, 0, kMax}, Fit{0, kMax, kMax},
                    Fit{1, kMax - 1, kMax}}) {
        // The streamed operands show which fit was refused.
        EXPECT_EQ(text(cudabridge::hostRangeRefusal("m", "off", fit.offset, fit.bytes, fit.capacity)), "<accepted>")
            << fit.offset << " + " << fit.bytes << " in " << fit.capacity;
    }
}

TEST(GpuArgumentChecks, HostRangeRefusesWhatRunsPastTheCapacity) {
    struct Case {
        int64_t offset, bytes, capacity;
        const char* message;
    };
    // The cases run one byte past capacity ({1, 8, 8}: 9 > 8), overflow int64 ({kMax, kMax}), or
    // meet a negative capacity, where even an empty range is refused. Negative operands get their
    // own message, using the offset name passed in.
    const Case cases[] = {
        {0, 9, 8, "m: off + bytes (0 + 9) exceeds the buffer's capacity of 8 bytes"},
        {1, 8, 8, "m: off + bytes (1 + 8) exceeds the buffer's capacity of 8 bytes"},
        {9, 0, 8, "m: off + bytes (9 + 0) exceeds the buffer's capacity of 8 bytes"},
        {kMax, kMax, 8,
         "m: off + bytes (9223372036854775807 + 9223372036854775807) exceeds the buffer's capacity of 8 bytes"},
        {1, kMax, kMax,
         "m: off + bytes (1 + 9223372036854775807) exceeds the buffer's capacity of 9223372036854775807 bytes"},
        {0, 1, -1, "m: off + bytes (0 + 1) exceeds the buffer's capacity of -1 bytes"},
        {0, 0, -1, "m: off + bytes (0 + 0) exceeds the buffer's capacity of -1 bytes"},
        {-1, 4, 8, "m: off is negative (-1)"},
        {kMin, 4, 8, "m: off is negative (-9223372036854775808)"},
        {0, -8, 8, "m: bytes is negative (-8)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text(cudabridge::hostRangeRefusal("m", "off", c.offset, c.bytes, c.capacity)), c.message);
    }
}

TEST(GpuArgumentChecks, HostCopyNeedsADirectBufferAndAWritableOneToWrite) {
    // A value-initialised HostBuffer is refused as not direct. The other two buffers differ only
    // in their second field, which decides whether writing is allowed.
    const HostBuffer heap{};
    const HostBuffer readOnly{true, false, 8};
    const HostBuffer writable{true, true, 8};
    // The boolean argument asks for write access. It is false for host-to-device, where the buffer
    // is only read, and true for device-to-host.
    EXPECT_EQ(text(cudabridge::hostCopyRefusal("memcpyHtoD", heap, false, "srcOffset", 0, 8)),
              "memcpyHtoD requires a direct buffer");
    EXPECT_EQ(text(cudabridge::hostCopyRefusal("memcpyDtoH", readOnly, true, "dstOffset", 0, 8)),
              "memcpyDtoH requires a writable buffer");
    // A read-only buffer is accepted when it is only read.
    EXPECT_EQ(text(cudabridge::hostCopyRefusal("memcpyHtoD", readOnly, false, "srcOffset", 0, 8)), "<accepted>");
    EXPECT_EQ(text(cudabridge::hostCopyRefusal("memcpyDtoH", writable, true, "dstOffset", 0, 8)), "<accepted>");
    // Once the permissions pass, the range check applies under the given offset name: 0 + 64
    // exceeds 8.
    EXPECT_EQ(text(cudabridge::hostCopyRefusal("memcpyDtoH", writable, true, "dstOffset", 0, 64)),
              "memcpyDtoH: dstOffset + bytes (0 + 64) exceeds the buffer's capacity of 8 bytes");
}

// Device ranges have no capacity, only the 64-bit address limit: base + offset + bytes may reach
// kTop exactly but not pass it.
TEST(GpuArgumentChecks, DeviceRangeRefusesOnlyWhatWrapsOrIsNegative) {
    EXPECT_EQ(text(cudabridge::deviceRangeRefusal("m", "dst", 0x1000, "dstOffset", 1L << 40, 4096)), "<accepted>");
    // kTop - 16 + 8 + 8 equals kTop, so this is accepted; with 9 bytes the end passes kTop and is
    // refused.
    EXPECT_EQ(text(cudabridge::deviceRangeRefusal("m", "dst", kTop - 16, "dstOffset", 8, 8)), "<accepted>");
    EXPECT_EQ(text(cudabridge::deviceRangeRefusal("m", "dst", kTop - 16, "dstOffset", 8, 9)),
              "m: dst + dstOffset + bytes runs past the end of the 64-bit address space");
    // Even a zero-length range is refused once base + offset alone passes kTop.
    EXPECT_EQ(text(cudabridge::deviceRangeRefusal("m", "dst", kTop, "dstOffset", 1, 0)),
              "m: dst + dstOffset + bytes runs past the end of the 64-bit address space");
    // kMax + kMax overflows int64, yet it is reported as running past the address space, not as a
    // negative value.
    EXPECT_EQ(text(cudabridge::deviceRangeRefusal("m", "src", 16, "srcOffset", kMax, kMax)),
              "m: src + srcOffset + bytes runs past the end of the 64-bit address space");
    // 1L << 40 is 1099511627776, which appears in the message with its sign.
    EXPECT_EQ(text(cudabridge::deviceRangeRefusal("m", "dst", 0x1000, "dstOffset", -(1L << 40), 8)),
              "m: dstOffset is negative (-1099511627776)");
    EXPECT_EQ(text(cudabridge::deviceRangeRefusal("m", "dst", 0x1000, "dstOffset", 0, -1)),
              "m: bytes is negative (-1)");

    // The four-argument form has no offset: kTop - 8 + 8 reaches kTop exactly.
    EXPECT_EQ(text(cudabridge::deviceRangeRefusal("m", "src", kTop - 8, 8)), "<accepted>");
    EXPECT_EQ(text(cudabridge::deviceRangeRefusal("m", "src", kTop - 8, 9)),
              "m: src + bytes runs past the end of the 64-bit address space");
    EXPECT_EQ(text(cudabridge::deviceRangeRefusal("m", "src", 0x1000, kMin)),
              "m: bytes is negative (-9223372036854775808)");
}

// The capacity limit is INT32_MAX, 2147483647 bytes: that value itself passes and one more is
// refused.
TEST(GpuArgumentChecks, ViewCapacityIsWhatADirectBufferCanHold) {
    const uint64_t address = 0x7f0000000000;
    EXPECT_EQ(text(cudabridge::viewRefusal(address, 0)), "<accepted>");
    EXPECT_EQ(text(cudabridge::viewRefusal(address, INT32_MAX)), "<accepted>");
    EXPECT_EQ(text(cudabridge::viewRefusal(address, int64_t{INT32_MAX} + 1)),
              "hostView: capacity 2147483648 is more than a direct buffer can hold (2147483647 bytes)");
    // (1 << 32) + 16 is 4294967312. It is refused as too large, not cut to 32 bits, where it would
    // read as 16.
    EXPECT_EQ(text(cudabridge::viewRefusal(address, (int64_t{1} << 32) + 16)),
              "hostView: capacity 4294967312 is more than a direct buffer can hold (2147483647 bytes)");
    EXPECT_EQ(text(cudabridge::viewRefusal(address, -1)), "hostView: capacity is negative (-1)");
    // A null address is refused whatever the capacity.
    EXPECT_EQ(text(cudabridge::viewRefusal(0, 16)), "hostView: address is null");
    // A view may end exactly at kTop; one byte more is refused.
    EXPECT_EQ(text(cudabridge::viewRefusal(kTop - 16, 16)), "<accepted>");
    EXPECT_EQ(text(cudabridge::viewRefusal(kTop - 16, 17)),
              "hostView: address + capacity runs past the end of the 64-bit address space");
}

// All three array lengths must be equal, and three empty arrays are accepted.
TEST(GpuArgumentChecks, LaunchNeedsMatchingArraysAndNonNegativeExtents) {
    EXPECT_EQ(text(cudabridge::launchArraysRefusal(2, 2, 2)), "<accepted>");
    EXPECT_EQ(text(cudabridge::launchArraysRefusal(0, 0, 0)), "<accepted>");
    EXPECT_EQ(text(cudabridge::launchArraysRefusal(2, 1, 2)), "launchKernel requires one offset and one size per pointer");
    EXPECT_EQ(text(cudabridge::launchArraysRefusal(2, 2, 3)), "launchKernel requires one offset and one size per pointer");
    // Extents are only checked for sign: zero and INT32_MAX pass, and only negative values are
    // refused.
    EXPECT_EQ(text(cudabridge::launchExtentRefusal(0, 0)), "<accepted>");
    EXPECT_EQ(text(cudabridge::launchExtentRefusal(INT32_MAX, 1024)), "<accepted>");
    EXPECT_EQ(text(cudabridge::launchExtentRefusal(-1, 32)), "launchKernel: gridX is negative (-1)");
    EXPECT_EQ(text(cudabridge::launchExtentRefusal(1, INT32_MIN)), "launchKernel: blockX is negative (-2147483648)");
}

// The limit is INT32_MAX bytes, the largest length a Java array can have.
TEST(GpuArgumentChecks, CompileOutputFitsOneJavaArray) {
    EXPECT_EQ(text(cudabridge::compileOutputRefusal(0)), "<accepted>");
    EXPECT_EQ(text(cudabridge::compileOutputRefusal(INT32_MAX)), "<accepted>");
    EXPECT_EQ(text(cudabridge::compileOutputRefusal(uint64_t{INT32_MAX} + 1)),
              "compile output is too large for a Java byte array");
    // The largest uint64 is refused as well.
    EXPECT_EQ(text(cudabridge::compileOutputRefusal(kTop)), "compile output is too large for a Java byte array");
}

}  // namespace
