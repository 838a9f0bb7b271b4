// Parameter state and presets: "get_parameters" of one instance of the DLS
// instrument followed by "apply_preset" of its blob to a second instance,
// through the host process (two request lines and two reply lines on one
// connection), against the same two engine operations called in this process
// (read the parameter state with its blob, check the blob the way the host
// checks a request's, restore it), which is everything the host does for the
// two requests except JSON text and the socket. Runs alternate; the best run
// of each side is compared. A third line carries the state as the platform
// alone would (bench/platform/StateRoundTrip.h: no identity, no parameters).
// Prints round trips per second of each and the ratio host/in-process.
#include "AUHostEngine.h"
#include "BenchHost.h"
#include "ControlRequest.h"
#include "StateRoundTrip.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

using namespace hostbench;

constexpr int kRounds = 2000;
constexpr int kRuns = 5;

template <class Round>
double roundsPerSecond(Round round) {
    const auto start = Clock::now();
    for (int i = 0; i < kRounds; ++i) round();
    return kRounds / secondsSince(start);
}

void hostRound(BenchHost& host) {
    const nlohmann::json state = host.ok({{"cmd", "get_parameters"}, {"id", "from"}});
    host.ok({{"cmd", "apply_preset"}, {"id", "to"}, {"preset_data_b64", state["preset_data_b64"]}});
}

void engineRound(AUHostEngine& engine) {
    AUHostParameterState state;
    if (!engine.getParameterState("from", &state).ok() || !state.presetDataBase64) die("no parameter state");
    std::string refusal;
    const auto dictionary = ControlRequest::presetState(*state.presetDataBase64, &refusal);
    if (!dictionary) die("blob refused: " + refusal);
    if (!engine.applyFullState(*dictionary, "to").ok()) die("state refused");
}

}  // namespace

int main() {
    BenchHost host;
    for (const char* id : {"from", "to"}) host.ok({{"cmd", "load"}, {"plugin", "aumu/dls /appl"}, {"id", id}});

    auto engine = std::make_shared<AUHostEngine>();
    for (const char* id : {"from", "to"})
        if (!engine->loadPlugin("aumu/dls /appl", id).ok()) die("the engine cannot load the DLS instrument");
    const AUAudioUnitPtr from = engine->audioUnitForPluginId("from"), to = engine->audioUnitForPluginId("to");

    // The blob's size, and one unmeasured round of each to warm up.
    const std::string blob = host.ok({{"cmd", "get_parameters"}, {"id", "from"}})["preset_data_b64"];
    hostRound(host);
    engineRound(*engine);

    std::vector<double> hostRates, engineRates, platformRates;
    std::string fault;
    for (int run = 0; run < kRuns; ++run) {
        hostRates.push_back(roundsPerSecond([&] { hostRound(host); }));
        engineRates.push_back(roundsPerSecond([&] { engineRound(*engine); }));
        platformRates.push_back(roundsPerSecond([&] {
            if (!stateRoundTrip(*from, *to, &fault)) die("platform round trip failed: " + fault);
        }));
    }
    const double hostRate = *std::max_element(hostRates.begin(), hostRates.end());
    const double engineRate = *std::max_element(engineRates.begin(), engineRates.end());
    const double platformRate = *std::max_element(platformRates.begin(), platformRates.end());
    std::printf("get_parameters + apply_preset of the DLS instrument (blob of %zu base64 characters), "
                "%d rounds per run, best of %d runs each\n",
                blob.size(), kRounds, kRuns);
    std::printf("  through the host (socket, JSON):      %10.0f round trips/s\n", hostRate);
    std::printf("  engine operations in process:         %10.0f round trips/s\n", engineRate);
    std::printf("  platform alone (state carried, no identity or parameters): %10.0f round trips/s\n",
                platformRate);
    std::printf("  ratio host/in-process: %.3f\n", hostRate / engineRate);
    return 0;
}
