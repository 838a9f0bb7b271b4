// A lock-free ring of variable-size messages between exactly one writing and
// one reading thread at a time (worker requests and responses). Its memory
// is allocated once; writing and reading never allocate or block.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

class LV2Ring {
public:
    // capacity: bytes, rounded up to a power of two.
    explicit LV2Ring(size_t capacity);

    // Writes the whole message or nothing (false when it does not fit).
    bool write(const void* data, uint32_t size);
    // Size of the next message, or nothing when the ring is empty.
    bool peekSize(uint32_t* size) const;
    // Reads the next message into `out` (at least its size bytes); false when empty.
    bool read(void* out, uint32_t outCapacity, uint32_t* size);
    bool empty() const;

private:
    size_t readable() const;
    void copyOut(size_t position, void* out, size_t bytes) const;
    void copyIn(size_t position, const void* in, size_t bytes);

    size_t capacity_;
    size_t mask_;
    std::unique_ptr<uint8_t[]> bytes_;
    std::atomic<size_t> writePosition_{0};
    std::atomic<size_t> readPosition_{0};
};
