// The DLS instrument's full state carried as a host carries it (fullState,
// binary property list, base64, back, setFullState) into a second instance.
// Baseline, measured in the same run: fullState handed straight to
// setFullState, without writing or reading anything. Prints round trips per
// second of each and their ratio.
#include "BenchUnits.h"
#include "StateRoundTrip.h"

#include <chrono>
#include <cstdio>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 20000;

template <class Round>
double roundsPerSecond(Round round) {
    const auto start = Clock::now();
    for (int i = 0; i < kRounds; ++i)
        if (!round()) return 0;
    return kRounds / std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

int main() {
    const AUAudioUnitPtr from = instantiateDLSInstrument(), to = instantiateDLSInstrument();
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
