/*
 * Implements both ends of the render-thread log queue. A producer claims a position by
 * compare-exchange on tail_, formats its line into that position's slot, then publishes it by
 * storing the slot's turn. The consumer reads the slot at head_ once its turn shows it published,
 * then hands the slot to the producer of the next lap. Turns are kept relative to the slot index,
 * so the zero-filled array is already an empty queue.
 */
#include "RenderLogQueue.h"

#include <cstdio>

namespace {
// constinit puts the queue in place before any static constructor runs, so render threads can log
// during start-up and shutdown.
constinit RenderLogQueue processQueue;
} // namespace

RenderLogQueue& RenderLogQueue::shared() noexcept { return processQueue; }

bool RenderLogQueue::push(const LogStamp& stamp, const char* format, va_list args) noexcept {
    uint64_t position = tail_.load(std::memory_order_relaxed);
    Slot* slot;
    for (;;) {
        const uint64_t index = position & (kCapacity - 1);
        slot = &slots_[index];
        // Example with kCapacity 4096: position 4097 maps to index 1, and a slot freed for that
        // lap holds turn 4096, so 4096 + 1 equals the position and the slot is free.
        const uint64_t turn = slot->turn.load(std::memory_order_acquire) + index;
        if (turn == position) {
            if (tail_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) break;
        } else if (turn < position) {
            // The consumer has not yet freed the slot of the previous lap.
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return false;
        } else {
            // A turn ahead of the position means another producer already claimed it, so the tail
            // is reloaded and the claim retried.
            position = tail_.load(std::memory_order_relaxed);
        }
    }

    Line& line = slot->line;
    line.stamp = stamp;
    // vsnprintf returns the full length, so anything longer is cut to 239 bytes and flagged as
    // truncated; a formatting error gives an empty line.
    const int length = std::vsnprintf(line.text, kMessageBytes, format, args);
    line.truncated = length >= int(kMessageBytes);
    line.length = length < 0 ? 0u : uint32_t(line.truncated ? kMessageBytes - 1 : size_t(length));
    line.droppedBefore = takeDropped();
    // Stores position + 1 - index, so turn + index equals position + 1, which front() reads as
    // published.
    slot->turn.store(position + 1 - (position & (kCapacity - 1)), std::memory_order_release);
    return true;
}

RenderLogQueue::Line* RenderLogQueue::front() noexcept {
    const uint64_t index = head_ & (kCapacity - 1);
    Slot& slot = slots_[index];
    if (slot.turn.load(std::memory_order_acquire) + index != head_ + 1) return nullptr;
    return &slot.line;
}

void RenderLogQueue::popFront() noexcept {
    const uint64_t index = head_ & (kCapacity - 1);
    // Frees the slot for the producer of head_ + kCapacity, which is this same slot on the next
    // lap.
    slots_[index].turn.store(head_ + kCapacity - index, std::memory_order_release);
    ++head_;
}
