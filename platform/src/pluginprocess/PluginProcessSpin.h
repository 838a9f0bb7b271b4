// Whether a short spin before sleeping pays, for one side of a plugin
// process's shared block. A spin pays when what it waits for arrives during
// it (the other side runs on another processor); on a busy machine the other
// side may be waiting for the very processor the spin holds, and every spin
// runs out. Spins that pay keep spinning on; spins that run out turn it off,
// and once in a while a single spin tries again.
//
// A spin yields the processor between its looks at the awaited word: on a
// machine with few processors the thread it waits for (or the one that sends
// the next block) may need the very processor the spin holds.
#pragma once

#include <sched.h>

#include <algorithm>
#include <chrono>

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

    static constexpr int kOn = 4, kMost = 8, kPenalty = 3, kRetryAfter = 16;

private:
    int score_ = kOn;
    int sinceOff_ = 0;
};

// Spins until `arrived()` or `until`; whether it arrived. Each look is
// followed by a yield: when the thread awaited shares this processor (two
// processors and other work on the machine make that common) it runs at once,
// and when it runs on another one a look comes every microsecond or two.
template <class Arrived>
bool pluginProcessSpinUntil(Arrived&& arrived, std::chrono::steady_clock::time_point until) {
    for (;;) {
        if (arrived()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        ::sched_yield();
    }
}
