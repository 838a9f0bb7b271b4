// The lock-free message ring between the render thread and the worker.
#include "lv2/host/LV2Ring.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace {

TEST(LV2Ring, MessagesComeOutWholeAndInOrderAcrossTheWrap) {
    // Ten rounds of 24 bytes or more through 64 bytes make the write and read positions wrap
    // several times.
    LV2Ring ring(64);  // 64 bytes: each 20-byte message costs 24
    uint8_t out[64];
    uint32_t size = 0;
    EXPECT_TRUE(ring.empty());
    EXPECT_FALSE(ring.read(out, sizeof out, &size));
    // Each round writes a 20-byte and a 3-byte message and reads both back, so the ring is empty
    // again at the end of every round.
    for (uint8_t round = 0; round < 10; ++round) {
        uint8_t message[20];
        std::memset(message, round, sizeof message);
        ASSERT_TRUE(ring.write(message, sizeof message));
        ASSERT_TRUE(ring.write(message, 3));
        // The size is reported without consuming the message: the read that follows still gets all
        // 20 bytes.
        ASSERT_TRUE(ring.peekSize(&size));
        EXPECT_EQ(size, 20u);
        ASSERT_TRUE(ring.read(out, sizeof out, &size));
        ASSERT_EQ(size, 20u);
        EXPECT_EQ(std::memcmp(out, message, 20), 0);
        ASSERT_TRUE(ring.read(out, sizeof out, &size));
        EXPECT_EQ(size, 3u);
        EXPECT_TRUE(ring.empty());
    }
}

TEST(LV2Ring, AFullRingRefusesWholeMessages) {
    LV2Ring ring(64);
    const uint8_t message[28] = {};
    EXPECT_TRUE(ring.write(message, sizeof message));   // 32 bytes
    // Two 28-byte messages fill the 64 bytes exactly, so even a 1-byte message is refused, as is
    // one larger than the whole ring.
    EXPECT_TRUE(ring.write(message, sizeof message));   // 64 bytes
    EXPECT_FALSE(ring.write(message, 1));
    EXPECT_FALSE(ring.write(message, 200));
    uint8_t out[64];
    uint32_t size = 0;
    // A buffer too small for the next message makes the read fail and keeps the message for a
    // later read with room.
    EXPECT_FALSE(ring.read(out, 10, &size));  // does not fit the reader's buffer: left in place
    EXPECT_TRUE(ring.read(out, sizeof out, &size));
    // After one read frees 32 bytes, a 4-byte message and an empty one both fit.
    EXPECT_TRUE(ring.write(message, 4));
    EXPECT_TRUE(ring.write(message, 0));
}

// The writer alternates 4- and 8-byte messages and retries while the ring is full. The reader
// checks the order, each size, and the inverted second word.
TEST(LV2Ring, OneWriterAndOneReaderOnTwoThreads) {
    LV2Ring ring(256);
    constexpr uint32_t kCount = 100000;
    std::thread writer([&] {
        for (uint32_t i = 0; i < kCount;) {
            const uint32_t message[2] = {i, ~i};
            if (ring.write(message, i % 2 ? sizeof message : sizeof message[0])) ++i;
            else std::this_thread::yield();
        }
    });
    uint32_t expected = 0, out[2];
    uint32_t size = 0;
    while (expected < kCount) {
        if (!ring.read(out, sizeof out, &size)) {
            std::this_thread::yield();
            continue;
        }
        ASSERT_EQ(out[0], expected);
        // Odd indices were written as two words and even ones as one, so the size follows from the
        // expected index.
        ASSERT_EQ(size, expected % 2 ? 8u : 4u);
        if (size == 8) {
            ASSERT_EQ(out[1], ~expected);
        }
        ++expected;
    }
    writer.join();
}

}  // namespace
