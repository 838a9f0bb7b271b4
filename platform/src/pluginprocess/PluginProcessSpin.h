// Whether a short spin before sleeping pays, for one side of a plugin
// process's shared block. A spin pays when what it waits for arrives during
// it (the other side runs on another processor); on a busy machine the other
// side may be waiting for the very processor the spin holds, and every spin
// runs out. Spins that pay keep spinning on; spins that run out turn it off,
// and once in a while a single spin tries again.
#pragma once

#include <algorithm>

class PluginProcessSpin {
public:
    // Whether to spin this time.
    bool shouldSpin() {
        if (score_ >= kOn) return true;
        if (++sinceOff_ < kRetryAfter) return false;
        sinceOff_ = 0;
        score_ = kOn;
        return true;
    }
    // What the spin came to: whether the awaited word changed during it.
    void spun(bool paid) { score_ = paid ? std::min(score_ + 1, kMost) : std::max(score_ - kPenalty, 0); }

    static constexpr int kOn = 4, kMost = 8, kPenalty = 3, kRetryAfter = 128;

private:
    int score_ = kOn;
    int sinceOff_ = 0;
};
