/*
 * Schedulers on any thread copy a MIDI message into the arrival ring under a mutex that serialises
 * them. Each one publishes its event with a release store of the write index, and only the render
 * thread reads that ring. At each block, collectDue moves arrivals into a pending array sorted by
 * time. It then builds a linked AURenderEvent list in due_ from the pending events before the
 * block's end, and shifts the rest to the front.
 */
#include "RenderEventQueue.h"

#include <algorithm>
#include <cstring>

namespace {

// Times from AUEventSampleTimeImmediate up to 2^31 samples beyond it count as immediate.
constexpr AUEventSampleTime kImmediateWindow = AUEventSampleTime(1) << 31;

bool isImmediate(AUEventSampleTime time) {
    return time >= AUEventSampleTimeImmediate && time < AUEventSampleTimeImmediate + kImmediateWindow;
}

} // namespace

RenderEventQueue::RenderEventQueue()
    : arrivals_(new Scheduled[kCapacity]), pending_(new Scheduled[kCapacity]), due_(new AURenderEvent[kCapacity]) {}

bool RenderEventQueue::schedule(AUEventSampleTime time, uint8_t cable, const uint8_t* bytes, size_t length) {
    if (!bytes || length == 0 || length > 3) return false;
    Scheduled event{};
    event.immediate = isImmediate(time);
    // An immediate event keeps only its offset, so AUEventSampleTimeImmediate + 10 is stored as
    // 10; takeArrivals later adds the start of the block that takes it.
    event.time = event.immediate ? time - AUEventSampleTimeImmediate : time;
    event.cable = cable;
    event.length = uint8_t(length);
    std::memcpy(event.bytes, bytes, length);

    std::lock_guard lock(schedulers_);
    const size_t write = arrivalWrite_.load(std::memory_order_relaxed);
    // Both indices only grow, so their difference is the number of waiting events, and the ring is
    // full when that difference reaches kCapacity.
    if (write - arrivalRead_.load(std::memory_order_acquire) >= kCapacity) return false;
    arrivals_[write % kCapacity] = event;
    // The release store pairs with the acquire load in takeArrivals, so the event's contents are
    // visible before its index is.
    arrivalWrite_.store(write + 1, std::memory_order_release);
    return true;
}

// Arrivals that do not fit wait in the arrival ring for a later block.
void RenderEventQueue::takeArrivals(AUEventSampleTime blockStart) {
    size_t read = arrivalRead_.load(std::memory_order_relaxed);
    const size_t write = arrivalWrite_.load(std::memory_order_acquire);
    // Stopping when pending is full keeps insertPending from writing past kCapacity.
    while (read != write && pendingCount_ < kCapacity) {
        Scheduled event = arrivals_[read % kCapacity];
        if (event.immediate) {
            event.time += blockStart;
            event.immediate = false;
        }
        insertPending(event);
        ++read;
    }
    // The release store hands the freed slots back to the acquire load in schedule.
    arrivalRead_.store(read, std::memory_order_release);
}

// Pending events stay sorted by time; a new event goes after every event of
// the same time, so equal times keep their scheduling order.
void RenderEventQueue::insertPending(const Scheduled& event) {
    size_t position = pendingCount_;
    // The strict comparison stops at an equal time; for example, with times 5, 10, 10 a new 10
    // lands at index 3, while a new 7 shifts both 10s and lands at index 1.
    while (position > 0 && pending_[position - 1].time > event.time) {
        pending_[position] = pending_[position - 1];
        --position;
    }
    pending_[position] = event;
    ++pendingCount_;
}

const AURenderEvent* RenderEventQueue::collectDue(AUEventSampleTime blockStart, AUAudioFrameCount frames) {
    takeArrivals(blockStart);
    const AUEventSampleTime blockEnd = blockStart + AUEventSampleTime(frames);
    size_t count = 0;
    // Because pending is sorted, the loop stops at the first event not due; for example,
    // blockStart 1000 and 256 frames give blockEnd 1256, so events at 900 and 1100 are due (900
    // given as 1000), and one at 1256 waits.
    while (count < pendingCount_ && pending_[count].time < blockEnd) {
        const Scheduled& event = pending_[count];
        AUMIDIEvent& midi = due_[count].MIDI;
        midi.next = nullptr;
        midi.eventSampleTime = std::max(event.time, blockStart);
        midi.eventType = AURenderEventMIDI;
        midi.reserved = 0;
        midi.length = event.length;
        midi.cable = event.cable;
        std::memcpy(midi.data, event.bytes, sizeof midi.data);
        if (count > 0) due_[count - 1].MIDI.next = &due_[count];
        ++count;
    }
    if (count == 0) return nullptr;
    // The events not yet due move to the front, keeping their order.
    std::move(pending_.get() + count, pending_.get() + pendingCount_, pending_.get());
    pendingCount_ -= count;
    // The list lives in due_, which the next call overwrites.
    return &due_[0];
}
