/*
 * Passes variable-size messages from one writer to one reader through a byte ring, each message
 * stored as a uint32_t length followed by its bytes. The positions are free-running counters,
 * masked only when bytes are copied, and their difference is the number of bytes in use. `write`
 * copies a message and then publishes it with a release store of the write position. `read` copies
 * it out and then releases the read position, which frees the space for the writer.
 */
#include "LV2Ring.h"

#include <algorithm>
#include <cstring>

namespace {

// Never below 64: for example, 100 gives 128, and 65536 stays 65536.
size_t powerOfTwoAtLeast(size_t value) {
    size_t power = 64;
    while (power < value) power <<= 1;
    return power;
}

} // namespace

LV2Ring::LV2Ring(size_t capacity)
    : capacity_(powerOfTwoAtLeast(capacity)), mask_(capacity_ - 1), bytes_(new uint8_t[capacity_]()) {}

size_t LV2Ring::readable() const {
    // Unsigned subtraction still gives the bytes in use once the counters wrap. The reader's own
    // position needs no ordering.
    return writePosition_.load(std::memory_order_acquire) - readPosition_.load(std::memory_order_relaxed);
}

bool LV2Ring::empty() const { return readable() == 0; }

void LV2Ring::copyIn(size_t position, const void* in, size_t bytes) {
    const size_t start = position & mask_;
    // Splits a copy that crosses the end: with capacity 64, start 60 and 8 bytes, 4 go at the end
    // and 4 at the beginning.
    const size_t first = std::min(bytes, capacity_ - start);
    std::memcpy(bytes_.get() + start, in, first);
    std::memcpy(bytes_.get(), static_cast<const uint8_t*>(in) + first, bytes - first);
}

void LV2Ring::copyOut(size_t position, void* out, size_t bytes) const {
    const size_t start = position & mask_;
    const size_t first = std::min(bytes, capacity_ - start);
    std::memcpy(out, bytes_.get() + start, first);
    std::memcpy(static_cast<uint8_t*>(out) + first, bytes_.get(), bytes - first);
}

bool LV2Ring::write(const void* data, uint32_t size) {
    const size_t write = writePosition_.load(std::memory_order_relaxed);
    const size_t used = write - readPosition_.load(std::memory_order_acquire);
    // The length header and the payload must both fit in the free space. With capacity 64 and 60
    // used, an empty message (4 bytes) fits but a 1-byte one does not.
    if (sizeof size + size_t(size) > capacity_ - used) return false;
    copyIn(write, &size, sizeof size);
    // The payload copy is skipped for an empty message, so `data` may then be null.
    if (size) copyIn(write + sizeof size, data, size);
    // Published only after both copies, so the reader never sees a message in part.
    writePosition_.store(write + sizeof size + size, std::memory_order_release);
    return true;
}

bool LV2Ring::peekSize(uint32_t* size) const {
    if (readable() < sizeof *size) return false;
    copyOut(readPosition_.load(std::memory_order_relaxed), size, sizeof *size);
    return true;
}

bool LV2Ring::read(void* out, uint32_t outCapacity, uint32_t* size) {
    uint32_t length = 0;
    // A message longer than outCapacity is left in place at the head, and the call returns false
    // just as on an empty ring.
    if (!peekSize(&length) || length > outCapacity) return false;
    const size_t read = readPosition_.load(std::memory_order_relaxed);
    if (length) copyOut(read + sizeof length, out, length);
    readPosition_.store(read + sizeof length + length, std::memory_order_release);
    if (size) *size = length;
    return true;
}
