// What running an instrument in a plugin process costs, against the same
// instrument in process, measured in the same run: three hosts side by side
// -- in process (SORVANE_PLUGIN_PROCESS=none), out of process, and out of
// process without spinning (SORVANE_PLUGIN_SPIN_US=0) -- driven in
// interleaved rounds, for a light instrument (MDA ePiano) and a heavy one
// (setBfree).
//
//   - "render_stream" of 512 frames, request to reply, back to back and
//     paced 1 ms apart (a new note every 100 blocks, scheduled untimed):
//     median and 99th percentile, and the time a block adds out of process
//     (goals: p50 <= 30 us, p99 <= 150 us added);
//   - "render" of a 30-second note: the best of the rounds, as throughput
//     out of process against in process (goal for the heavy instrument:
//     >= 0.9).
#include "../host/BenchHost.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace hostbench;
using nlohmann::json;

struct Instrument {
    const char* name;
    const char* identifier;
};
constexpr Instrument kInstruments[] = {{"MDA ePiano", "aumu/EPSm/Davi"}, {"setBfree", "aumu/bsVX/Robi"}};

struct Side {
    Side(const char* name, const char* program, const char* spin) : name(name), program(program), spin(spin) {}
    const char* name;
    const char* program;  // SORVANE_PLUGIN_PROCESS, or null to leave it unset
    const char* spin;     // SORVANE_PLUGIN_SPIN_US, or null
    std::unique_ptr<BenchHost> host;
    std::vector<double> backToBack, paced;
    double bestRender = 1e300;
    int block = 0;
};

// Many short rounds, so that the three hosts share whatever else the
// machine is doing at the time.
constexpr int kRounds = 20;
constexpr int kBackToBack = 250;
constexpr int kPaced = 60;
constexpr int kWarmUp = 200;
constexpr int kRenderRounds = 10;
constexpr int kRenderMs = 30000;

void setVariable(const char* name, const char* value) {
    if (value)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
}

std::unique_ptr<BenchHost> startHost(const Side& side) {
    setVariable("SORVANE_PLUGIN_PROCESS", side.program);
    setVariable("SORVANE_PLUGIN_SPIN_US", side.spin);
    ::unsetenv("LV2_PATH");
    ::unsetenv("DISPLAY");
    auto host = std::make_unique<BenchHost>();
    setVariable("SORVANE_PLUGIN_PROCESS", nullptr);
    setVariable("SORVANE_PLUGIN_SPIN_US", nullptr);
    return host;
}

// One block of the stream, timed; every 100 blocks a note is scheduled to
// start with the next block and last 60 blocks (untimed).
double streamBlock(Side& side) {
    LineClient& client = side.host->client();
    if (side.block % 100 == 0) {
        const int note = 48 + (side.block / 100) % 24;
        side.host->ok({{"cmd", "schedule_midi"},
                       {"id", "lv2"},
                       {"events",
                        {{{"sample_time", (side.block + 1) * 512}, {"status", 0x90}, {"data1", note}, {"data2", 100}},
                         {{"sample_time", (side.block + 61) * 512}, {"status", 0x80}, {"data1", note}, {"data2", 0}}}}});
    }
    ++side.block;
    static const std::string request = json({{"cmd", "render_stream"}, {"id", "lv2"}, {"frames", 512}}).dump();
    const auto start = Clock::now();
    client.sendLine(request);
    const std::string reply = client.readLine();
    const double micros = secondsSince(start) * 1e6;
    if (reply.find("\"ok\"") == std::string::npos) die("render_stream failed: " + reply);
    return micros;
}

void printStream(const char* what, std::vector<Side>& sides, std::vector<double> Side::*samples) {
    const Percentiles base = percentiles(sides[0].*samples);
    std::printf("  render_stream 512 frames, %s:\n", what);
    for (Side& side : sides) {
        const Percentiles p = percentiles(side.*samples);
        if (&side == &sides[0])
            std::printf("    %-28s p50 %7.1f us   p99 %7.1f us\n", side.name, p.median, p.p99);
        else
            std::printf("    %-28s p50 %7.1f us   p99 %7.1f us   added per block: p50 %+6.1f us, p99 %+6.1f us"
                        "   (ratio p50 %.2fx, p99 %.2fx)\n",
                        side.name, p.median, p.p99, p.median - base.median, p.p99 - base.p99, p.median / base.median,
                        p.p99 / base.p99);
    }
}

void benchInstrument(const Instrument& instrument) {
    std::vector<Side> sides;
    sides.emplace_back("in process", "none", nullptr);
    sides.emplace_back("out of process", nullptr, nullptr);
    sides.emplace_back("out of process, no spin", nullptr, "0");
    for (Side& side : sides) {
        side.host = startHost(side);
        side.host->ok({{"cmd", "load"}, {"plugin", instrument.identifier}, {"id", "lv2"}});
        side.host->ok(
            {{"cmd", "start_stream"}, {"id", "lv2"}, {"ring_path", side.host->file("ring")}, {"frames", 44100}});
        for (int i = 0; i < kWarmUp; ++i) streamBlock(side);
    }
    for (int round = 0; round < kRounds; ++round) {
        for (Side& side : sides)
            for (int i = 0; i < kBackToBack; ++i) side.backToBack.push_back(streamBlock(side));
        for (Side& side : sides)
            for (int i = 0; i < kPaced; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                side.paced.push_back(streamBlock(side));
            }
    }
    for (Side& side : sides) side.host->ok({{"cmd", "stop_stream"}, {"id", "lv2"}});
    for (int round = 0; round < kRenderRounds + 1; ++round) {
        for (Side& side : sides) {
            const auto start = Clock::now();
            side.host->ok({{"cmd", "render"}, {"id", "lv2"}, {"note", 60}, {"velocity", 100},
                           {"duration_ms", kRenderMs}, {"output", side.host->file("note.wav")}});
            // The first round warms the instrument and the file system up.
            if (round > 0) side.bestRender = std::min(side.bestRender, secondsSince(start));
        }
    }

    std::printf("%s (%s)\n", instrument.name, instrument.identifier);
    printStream("back to back", sides, &Side::backToBack);
    printStream("paced 1 ms apart", sides, &Side::paced);
    const double audio = double(kRenderMs) / 1000.0 + 0.5;
    std::printf("  render of a %d s note (best of %d):\n", kRenderMs / 1000, kRenderRounds);
    for (Side& side : sides)
        std::printf("    %-28s %7.3f s (%.0fx real time)   throughput against in process: %.3f\n", side.name,
                    side.bestRender, audio / side.bestRender, sides[0].bestRender / side.bestRender);
}

}  // namespace

int main() {
    std::printf("Plugin processes against in process, same instrument, same run; %d rounds of %d back-to-back and %d "
                "paced requests per host\n",
                kRounds, kBackToBack, kPaced);
    for (const Instrument& instrument : kInstruments) benchInstrument(instrument);
    return 0;
}
