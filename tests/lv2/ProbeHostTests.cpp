// The probe instrument through the real host binary: listing, refusals,
// offline rendering and scheduled events in a stream at their exact frames.
#include "LV2HostSupport.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace lv2test;

namespace {

constexpr const char* kProbe = "aumu/prIE/Sorv";
constexpr const char* kProbeMono = "aumu/prWF/Sorv";
constexpr const char* kFourOutputs = "aumu/ou5W/Sorv";
constexpr const char* kGroupedOutputs = "aumu/outL/Sorv";

json entry(const std::string& name, const std::string& identifier) {
    return {{"name", name}, {"manufacturer", "Sorvane Tests"}, {"identifier", identifier}};
}

TEST(LV2Probe, ListedAfterThePlatformsOwnWithTheSameIdentifiersInEveryRun) {
    const json expected = json::array({
        {{"name", "DLSMusicDevice"}, {"manufacturer", "Apple"}, {"identifier", "aumu/dls /appl"}},
        {{"name", "AUMIDISynth"}, {"manufacturer", "Apple"}, {"identifier", "aumu/msyn/appl"}},
        entry("Sorvane Keys", "aumu/keQ1/Sorv"),
        entry("Sorvane Needs Feature", "aumu/ne2A/Sorv"),
        entry("Sorvane No Descriptor", "aumu/no3g/Sorv"),
        entry("Sorvane Odd Port", "aumu/odNs/Sorv"),
        entry("Sorvane Four Outputs", kFourOutputs),
        entry("Sorvane Grouped Outputs", kGroupedOutputs),
        entry("Sorvane Probe", kProbe),
        entry("Sorvane Probe Mono", kProbeMono),
        entry("Sorvane Refuses", "aumu/re5E/Sorv"),
        entry("Sorvane Undescribed", "aumu/un6u/Sorv"),
        entry("Sorvane Unlinked", "aumu/unwO/Sorv"),
    });
    for (int run = 0; run < 2; ++run) {
        Host host(true);
        const json reply = host.request({{"cmd", "list_plugins"}});
        EXPECT_EQ(reply, json({{"status", "ok"}, {"plugins", expected}})) << "run " << run;
    }
}

// The plugin process makes the plugin and reports its refusal; the plugin's
// own refusal is no reason to try it again inside the host.
TEST(LV2Probe, LoadRefusalsNameTheirReasonWithoutARetryInProcess) {
    struct Case {
        const char* identifier;
        std::string message;
    };
    const std::string bundle = std::string(kProbePath) + "/sorvane-probe.lv2/";
    const Case cases[] = {
        {"aumu/ne2A/Sorv",
         "The LV2 plugin urn:sorvane:test:lv2:needs-feature requires the feature urn:sorvane:test:lv2#unobtainium, "
         "which this host does not offer"},
        // The plugin's instantiate returns nothing after logging why.
        {"aumu/re5E/Sorv", "The LV2 plugin urn:sorvane:test:lv2:refuses failed to instantiate: its instantiate "
                           "function returned no instance; it reported: no instance, as always"},
        // The dynamic loader's own words.
        {"aumu/unwO/Sorv", "The LV2 plugin urn:sorvane:test:lv2:unlinked failed to instantiate: its library could "
                           "not be loaded: " + bundle + "sorvane_unlinked.so: undefined symbol: sorvane_test_missing_symbol"},
        {"aumu/no3g/Sorv", "The LV2 plugin urn:sorvane:test:lv2:no-descriptor failed to instantiate: its library " +
                               bundle + "sorvane_probe_ui.so has no lv2_descriptor function"},
        {"aumu/un6u/Sorv", "The LV2 plugin urn:sorvane:test:lv2:undescribed failed to instantiate: its library " +
                               bundle + "sorvane_outputs.so does not describe it"},
        {"aumu/odNs/Sorv",
         "The LV2 plugin urn:sorvane:test:lv2:odd-port cannot be hosted: port \"strange\" is of a kind this host "
         "cannot connect"},
    };
    Host host(true);
    for (const auto& c : cases) {
        EXPECT_EQ(host.request({{"cmd", "load"}, {"plugin", c.identifier}, {"id", "p"}}),
                  json({{"status", "error"}, {"message", c.message}}));
    }
    // Nothing was filed; the host goes on.
    EXPECT_EQ(host.request({{"cmd", "render"}, {"id", "p"}, {"note", 60}, {"velocity", 1}, {"duration_ms", 1},
                            {"output", host.file("x.wav")}}),
              json({{"status", "error"}, {"message", "Plugin not loaded"}}));
    EXPECT_EQ(host.finalCount("Out-of-process load failed"), 0u);
}

TEST(LV2Probe, RenderPlaysFromTheFirstFrameAndReleasesAfterTheNoteOff) {
    Host host(true);
    host.load(kProbe, "probe");
    host.load(kProbeMono, "mono");
    for (const char* id : {"probe", "mono"}) {
        const std::string path = host.file(std::string(id) + ".wav");
        const json reply = host.request({{"cmd", "render"}, {"id", id}, {"note", 69}, {"velocity", 127},
                                         {"duration_ms", 100}, {"output", path}});
        ASSERT_EQ(reply.value("status", ""), "ok") << reply;
        auto wav = readWav(path);
        ASSERT_TRUE(wav);
        ASSERT_EQ(wav->frames(), 4410u + 22050u);
        // Gain 0.5 at full velocity, a cosine: the first frame is the peak.
        EXPECT_NEAR(wav->left[0], 0.5f, 1.0f / 32768);
        EXPECT_NEAR(wav->right[0], std::string(id) == "mono" ? 0.5f : 0.25f, 1.0f / 32768);
        // Note-off before the block at 4608; 50 ms release, then silence.
        EXPECT_GT(peak(wav->left, 4508, 4608), 0.45f);
        EXPECT_LT(peak(wav->left, 4608 + 2205, 4608 + 2305), 0.5f * std::exp(-1.0) * 1.05f);
        const double released = double(wav->frames() - 4410 - 4608);
        EXPECT_LT(peak(wav->left, wav->frames() - 4410, wav->frames()), 0.5 * std::exp(-released / 2205) + 2.0 / 32768);
    }
    const auto events = host.probeLines("event");
    EXPECT_EQ(events, (std::vector<std::string>{"event 0 144 69 127", "event 4608 128 69 0", "event 0 144 69 127",
                                                "event 4608 128 69 0"}));
    EXPECT_EQ(host.probeLines("instantiate"),
              (std::vector<std::string>{"instantiate 44100 4096 512 65536", "instantiate 44100 4096 512 65536"}));
}

// Every audio output of an instrument reaches the file. While the note is
// held, output k holds 2^(k-1) / 2048, so each channel's level is the sum of
// the outputs that reach it; after the note-off (before the block at 4608)
// all are silent.
TEST(LV2Probe, EveryOutputOfAnInstrumentReachesTheStereoFile) {
    struct Case {
        const char* identifier;
        int left, right;  // in 2048ths
    };
    const Case cases[] = {
        // 1 and 2 the main pair, 3 and 4 a pair in order.
        {kFourOutputs, 1 + 4, 2 + 8},
        // The main pair 1 and 2, 3 designated right, 5 left, 6 center and 8 a
        // mono group's member on both, 4 and 7 a pair in order, 9 left over.
        {kGroupedOutputs, 1 + 8 + 16 + 32 + 128 + 256, 2 + 4 + 32 + 64 + 128 + 256},
    };
    Host host(true);
    for (const Case& c : cases) {
        host.load(c.identifier, c.identifier);
        const std::string path = host.file("outputs.wav");
        const json reply = host.request({{"cmd", "render"}, {"id", c.identifier}, {"note", 60}, {"velocity", 100},
                                         {"duration_ms", 100}, {"output", path}});
        ASSERT_EQ(reply.value("frames", 0), 4410 + 22050) << reply;
        auto wav = readWav(path);
        ASSERT_TRUE(wav);
        ASSERT_EQ(wav->frames(), 4410u + 22050u);
        for (size_t frame = 0; frame < wav->frames(); ++frame) {
            const bool held = frame < 4608;
            ASSERT_EQ(wav->left[frame], held ? float(c.left) / 2048 : 0.0f) << c.identifier << " frame " << frame;
            ASSERT_EQ(wav->right[frame], held ? float(c.right) / 2048 : 0.0f) << c.identifier << " frame " << frame;
        }
    }
}

TEST(LV2Probe, ScheduledEventsReachThePluginAtTheirFramesOfTheStream) {
    Host host(true);
    host.load(kProbe, "probe");
    // A first render puts the plugin's timeline at 26460; the stream starts there.
    ASSERT_EQ(host.request({{"cmd", "render"}, {"id", "probe"}, {"note", 60}, {"velocity", 100},
                            {"duration_ms", 100}, {"output", host.file("first.wav")}})
                  .value("status", ""),
              "ok");
    const std::string ring = host.file("ring.raw");
    ASSERT_EQ(host.request({{"cmd", "start_stream"}, {"id", "probe"}, {"ring_path", ring}, {"frames", 16384}}),
              json({{"status", "ok"}, {"id", "probe"}}));
    const json events = json::array({
        {{"sample_time", 1234}, {"status", 0x90}, {"data1", 64}, {"data2", 127}},
        {{"sample_time", 1300}, {"status", 0xB0}, {"data1", 22}, {"data2", 4}},
        {{"sample_time", 3000}, {"status", 0x80}, {"data1", 64}, {"data2", 0}},
        {{"sample_time", 3001}, {"status", 0x90}, {"data1", 67}, {"data2", 127}},
        {{"sample_time", 7999.9}, {"status", 0x80}, {"data1", 67}, {"data2", 0}},
    });
    ASSERT_EQ(host.request({{"cmd", "schedule_midi"}, {"id", "probe"}, {"events", events}}),
              json({{"status", "ok"}, {"scheduled", 5}}));
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(host.request({{"cmd", "render_stream"}, {"id", "probe"}, {"frames", 2500}}).value("frames", 0), 2500);
    const uint64_t origin = 26460;
    std::vector<std::string> expected{"event 0 144 60 100", "event 4608 128 60 0"};
    for (auto [frame, bytes] : std::vector<std::pair<uint64_t, const char*>>{
             {1234, "144 64 127"}, {1300, "176 22 4"}, {3000, "128 64 0"}, {3001, "144 67 127"}, {7999, "128 67 0"}})
        expected.push_back("event " + std::to_string(origin + frame) + " " + bytes);
    EXPECT_EQ(host.probeLines("event"), expected);

    auto audio = readRing(ring, 10000);
    ASSERT_TRUE(audio);
    EXPECT_EQ(firstNonZero(audio->left), 1234u);
    EXPECT_NEAR(audio->left[1234], 0.5f, 1e-6);
    EXPECT_NEAR(audio->left[3001], 0.5f, 1e-6);  // the next note starts at full level on its frame
    EXPECT_LT(std::fabs(audio->left[3000]), 0.5f);
    // The work is done on the worker's own thread, in its own time; its
    // response reaches the plugin in a run cycle after the one of its event
    // (frames [1024, 1536) of the stream).
    hosttest::waitUntil([&] { return !host.probeLines("work").empty(); });
    EXPECT_EQ(host.probeLines("work"), std::vector<std::string>{"work 4 other"});
    ASSERT_EQ(host.request({{"cmd", "render_stream"}, {"id", "probe"}, {"frames", 512}}).value("frames", 0), 512);
    const auto responses = host.probeLines("response 8 ");
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_GE(std::stoull(responses[0].substr(11)), origin + 1536);
}

// Through "get_parameters" and "apply_preset" of the host. Values come back as the
// shortest decimals that read back as the same float.
TEST(LV2Probe, AStateTakenFromOneInstanceMakesAFreshOneSoundTheSame) {
    Host host(true);
    host.load(kProbe, "a");
    const json configure = json::array({
        {{"sample_time", 0}, {"status", 0xB0}, {"data1", 20}, {"data2", 64}},
        {{"sample_time", 0}, {"status", 0xB0}, {"data1", 21}, {"data2", 80}},
    });
    ASSERT_EQ(host.request({{"cmd", "schedule_midi"}, {"id", "a"}, {"events", configure}}).value("scheduled", 0), 2);
    const json note = {{"cmd", "render"}, {"note", 57}, {"velocity", 90}, {"duration_ms", 200}};
    json render = note;
    render["id"] = "a";
    render["output"] = host.file("a.wav");
    ASSERT_EQ(host.request(render).value("status", ""), "ok");
    const json state = host.request({{"cmd", "get_parameters"}, {"id", "a"}});
    ASSERT_EQ(state.value("status", ""), "ok") << state;
    EXPECT_EQ(state.at("parameters"), json({{"1", 0.5}, {"2", 0.0}, {"3", 0.05}}));
    EXPECT_EQ(state.at("display_name"), "Sorvane Probe");
    EXPECT_EQ(state.at("manufacturer_name"), "Sorvane Tests");
    EXPECT_EQ(state.at("component_description"), "aumu,prIE,Sorv,0000");
    ASSERT_TRUE(state.contains("preset_data_b64"));

    host.load(kProbe, "b");
    EXPECT_EQ(host.request({{"cmd", "apply_preset"}, {"id", "b"}, {"preset_data_b64", state.at("preset_data_b64")}}),
              json({{"status", "ok"}}));
    render["id"] = "b";
    render["output"] = host.file("b.wav");
    ASSERT_EQ(host.request(render).value("status", ""), "ok");
    const auto a = readWav(host.file("a.wav")), b = readWav(host.file("b.wav"));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->left, b->left);
    EXPECT_EQ(a->right, b->right);
    EXPECT_EQ(host.probeLines("restore"), std::vector<std::string>{"restore 64 16"});
}

TEST(LV2Probe, ControlInputsStartAtTheirDefaults) {
    Host host(true);
    host.load(kProbe, "probe");
    ASSERT_EQ(host.request({{"cmd", "render"}, {"id", "probe"}, {"note", 60}, {"velocity", 100},
                            {"duration_ms", 0}, {"output", host.file("x.wav")}})
                  .value("status", ""),
              "ok");
    EXPECT_EQ(host.probeLines("control"),
              (std::vector<std::string>{"control gain 0.5 0", "control tune 0 0", "control release 0.05 0"}));
}

}  // namespace
