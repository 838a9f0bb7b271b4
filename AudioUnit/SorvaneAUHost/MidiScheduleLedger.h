// What waits in one unit's MIDI schedule. A unit's schedule block returns
// nothing and drops what does not fit, so the host keeps its own account of
// the events it handed over and the unit has not taken yet: an event is
// taken by the first block that ends after its time (an event whose time has
// passed, or an immediate one, by the next block). The unit takes them the
// same way, so the account never says less than what really waits.
#pragma once

#include <Platform/AudioTypes.h>

#include <cmath>
#include <cstddef>
#include <vector>

class MidiScheduleLedger {
public:
    // Room for `expected` events is made at once, so that the account
    // allocates nothing while the unit renders.
    explicit MidiScheduleLedger(size_t expected);

    size_t waiting() const { return immediate_ + timed_.size(); }
    // An event handed over for the start of the next block.
    void addImmediate() { ++immediate_; }
    // An event handed over for an absolute sample time.
    void add(AUEventSampleTime time);
    // A block rendered from blockStart for `frames` frames: every event due
    // before its end has been taken.
    void blockRendered(AUEventSampleTime blockStart, AUAudioFrameCount frames);
    // The same for a block at a unit's sample time, rounded to the nearest
    // frame as units round it. The rounding is a library call, made only
    // when timed events wait: this runs once per rendered block.
    void blockRenderedAt(double blockStartTime, AUAudioFrameCount frames) {
        immediate_ = 0;
        if (!timed_.empty()) blockRendered(AUEventSampleTime(std::llround(blockStartTime)), frames);
    }

private:
    size_t immediate_ = 0;
    // Min-heap of the times of timed events.
    std::vector<AUEventSampleTime> timed_;
};
