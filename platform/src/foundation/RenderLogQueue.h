// Lines logged on render threads, on their way to the log's writer. Any
// number of render threads push; one consumer at a time (the log writer,
// under its lock) drains. Pushing takes no lock, allocates nothing and makes
// no system call: the slots are fixed, formatted in place, and a line that
// finds the queue full is counted, not waited for. The count travels with
// the next line that gets a slot (or is taken by the consumer when the queue
// runs dry), so the writer reports each run of lost lines where it happened.
#pragma once

#include "LogStamp.h"

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string_view>

class RenderLogQueue {
public:
    static constexpr size_t kCapacity = 4096;     // lines
    static constexpr size_t kMessageBytes = 240;  // per line, terminating zero included

    struct Line {
        LogStamp stamp;
        uint64_t droppedBefore = 0;  // lines lost between the previous line and this one
        uint32_t length = 0;
        bool truncated = false;
        char text[kMessageBytes];

        std::string_view message() const { return {text, length}; }
    };

    // Constant-initialised: usable from any thread at any time, also while
    // the process starts or ends.
    constexpr RenderLogQueue() = default;
    RenderLogQueue(const RenderLogQueue&) = delete;
    RenderLogQueue& operator=(const RenderLogQueue&) = delete;

    // The process's queue.
    static RenderLogQueue& shared() noexcept;

    // Producer side (any thread). False when the queue was full: the line is
    // counted as dropped.
    bool push(const LogStamp& stamp, const char* format, va_list args) noexcept;

    // Consumer side (one caller at a time). Hands each published line to
    // `deliver`, oldest first, until the queue is empty; returns how many.
    template <class Deliver> size_t drain(Deliver&& deliver) {
        size_t delivered = 0;
        while (Line* line = front()) {
            deliver(static_cast<const Line&>(*line));
            popFront();
            ++delivered;
        }
        return delivered;
    }
    // Lines dropped since the last line that got a slot, and not yet
    // reported with one; resets the count.
    uint64_t takeDropped() noexcept { return dropped_.exchange(0, std::memory_order_acq_rel); }

private:
    // A slot's turn says whose it is. Stored relative to the slot's index so
    // that all-zero is the empty queue: for position p (slot p % kCapacity)
    // turn + index == p means free for the producer of p, == p + 1 means
    // published for the consumer of p.
    struct Slot {
        std::atomic<uint64_t> turn{0};
        Line line{};
    };
    static_assert((kCapacity & (kCapacity - 1)) == 0, "the capacity is a power of two");

    Line* front() noexcept;
    void popFront() noexcept;

    Slot slots_[kCapacity]{};
    alignas(64) std::atomic<uint64_t> tail_{0};  // next position a producer claims
    alignas(64) uint64_t head_ = 0;              // next position the consumer reads
    std::atomic<uint64_t> dropped_{0};
};
