#include "AUHostLimits.h"

#include "AUHostConstants.h"

uint64_t AUHostLimits::noteFramesForDuration(uint64_t durationMs) {
    const double frames = double(durationMs) * kHostSampleRate / 1000.0;
    // Far beyond every limit; only keeps the conversion defined.
    constexpr double kCeiling = double(uint64_t(1) << 62);
    return frames >= kCeiling ? uint64_t(kCeiling) : uint64_t(frames);
}

uint64_t AUHostLimits::maxRenderDurationMs() const {
    if (maxRenderFrames < kReleaseTailFrames) return 0;
    const uint64_t noteLimit = maxRenderFrames - kReleaseTailFrames;
    // The estimate is within a step or two of the answer; the conversion
    // itself decides the last steps.
    uint64_t ms = uint64_t(double(noteLimit) * 1000.0 / kHostSampleRate);
    while (ms > 0 && noteFramesForDuration(ms) > noteLimit) --ms;
    while (noteFramesForDuration(ms + 1) <= noteLimit) ++ms;
    return ms;
}
