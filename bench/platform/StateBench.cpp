// The DLS instrument's full state carried as a host carries it (fullState,
// binary property list, base64, back, setFullState) into a second instance.
// Baseline, measured in the same run: fullState handed straight to
// setFullState, without writing or reading anything. Prints round trips per
// second of each and their ratio.
#include "StateRoundTrip.h"

#include <Platform/AVAudioUnit.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 20000;

AUAudioUnitPtr makeSynth() {
    std::mutex mutex;
    std::condition_variable done;
    AVAudioUnitPtr made;
    bool finished = false;
    AudioComponentDescription description{kAudioUnitType_MusicDevice, kAudioUnitSubType_DLSSynth,
                                          kAudioUnitManufacturer_Apple, 0, 0};
    AVAudioUnit::instantiateWithComponentDescription(description, kAudioComponentInstantiation_LoadInProcess,
                                                     [&](AVAudioUnitPtr unit, NSErrorPtr) {
                                                         std::lock_guard lock(mutex);
                                                         made = unit;
                                                         finished = true;
                                                         done.notify_one();
                                                     });
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return finished; });
    return made ? made->auAudioUnit() : nullptr;
}

template <class Round>
double roundsPerSecond(Round round) {
    const auto start = Clock::now();
    for (int i = 0; i < kRounds; ++i)
        if (!round()) return 0;
    return kRounds / std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

int main() {
    const AUAudioUnitPtr from = makeSynth(), to = makeSynth();
    if (!from || !to) {
        std::fprintf(stderr, "could not instantiate the DLS instrument\n");
        return 1;
    }
    std::string fault;
    const double carried = roundsPerSecond([&] { return stateRoundTrip(*from, *to, &fault); });
    if (carried == 0) {
        std::fprintf(stderr, "round trip failed: %s\n", fault.c_str());
        return 1;
    }
    const double direct = roundsPerSecond([&] {
        to->setFullState(*from->fullState());
        return true;
    });
    std::printf("full state of the DLS instrument, %d rounds each\n", kRounds);
    std::printf("  through binary plist and base64: %10.0f round trips/s\n", carried);
    std::printf("  handed over directly (baseline): %10.0f round trips/s\n", direct);
    std::printf("  ratio carried/direct: %.3f\n", carried / direct);
    return 0;
}
