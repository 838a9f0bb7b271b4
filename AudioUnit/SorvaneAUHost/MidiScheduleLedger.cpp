/*
 * Keeps count of MIDI events handed to a unit and not yet rendered. Immediate events are kept as a
 * count and timed ones as a min-heap of sample times, so blockRendered can drop every event due
 * before a block's end.
 */
#include "MidiScheduleLedger.h"

#include <algorithm>
#include <functional>
#include <limits>

MidiScheduleLedger::MidiScheduleLedger(size_t expected) { timed_.reserve(expected); }

void MidiScheduleLedger::add(AUEventSampleTime time) {
    timed_.push_back(time);
    std::push_heap(timed_.begin(), timed_.end(), std::greater<>());
}

void MidiScheduleLedger::blockRendered(AUEventSampleTime blockStart, AUAudioFrameCount frames) {
    immediate_ = 0;
    // Saturates instead of overflowing. A block starting at 1000 with 512 frames ends at 1512,
    // which drops events at 1511 and earlier.
    const AUEventSampleTime blockEnd = blockStart > std::numeric_limits<AUEventSampleTime>::max() - AUEventSampleTime(frames)
                                           ? std::numeric_limits<AUEventSampleTime>::max()
                                           : blockStart + AUEventSampleTime(frames);
    while (!timed_.empty() && timed_.front() < blockEnd) {
        std::pop_heap(timed_.begin(), timed_.end(), std::greater<>());
        timed_.pop_back();
    }
}
