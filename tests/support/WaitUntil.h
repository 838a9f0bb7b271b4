// Waiting for a condition in a test: asked again and again until it holds,
// within a generous bound so that a hang fails the test instead of stalling
// the suite. Nothing is timed against the bound.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace testsupport {

// The bound on every wait of the tests.
inline constexpr int kWaitLimitMs = 30000;
inline constexpr std::chrono::milliseconds kWaitLimit{kWaitLimitMs};

// Asks `holds` until it returns true or `limit` has passed; whether it did.
// The pause between two questions grows from a millisecond to 50 ms, so that
// a quick condition is seen at once and a costly one is not asked too often.
// Neither the wait nor the pause allocates.
template <class Condition>
bool waitUntil(Condition holds, std::chrono::milliseconds limit = kWaitLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::chrono::microseconds pause{1000};
    while (!holds()) {
        if (std::chrono::steady_clock::now() >= deadline) return holds();
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace testsupport
