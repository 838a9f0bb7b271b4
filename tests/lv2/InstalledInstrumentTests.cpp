// The LV2 instruments that the project's setup installs from Debian's
// packages (scripts/packages.txt), through the real host binary: listed with
// their identifiers, loaded, played offline and in a stream, and their state
// carried from one instance into a fresh one.
#include "InstalledInstruments.h"
#include "LV2HostSupport.h"
#include "Loudness.h"

#include <Platform/NSData.h>
#include <Platform/NSPropertyListSerialization.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

using namespace lv2test;

namespace {

using Instrument = DebianInstrument;

class InstalledInstrument : public testing::TestWithParam<Instrument> {};

TEST(LV2Installed, EveryTestedInstrumentIsListedUnderItsIdentifier) {
    Host host(false);
    const json reply = host.request({{"cmd", "list_plugins"}});
    ASSERT_EQ(reply.value("status", ""), "ok");
    const json& plugins = reply.at("plugins");
    ASSERT_GE(plugins.size(), 2u + std::size(kInstalledInstruments));
    EXPECT_EQ(plugins[0].at("identifier"), "aumu/dls /appl");
    EXPECT_EQ(plugins[1].at("identifier"), "aumu/msyn/appl");
    for (const auto& instrument : kInstalledInstruments)
        EXPECT_EQ(identifierNamed(reply, instrument.name), instrument.identifier)
            << instrument.name << " (Debian package " << instrument.package << ")";
    // Identifiers are unique among everything listed.
    std::set<std::string> identifiers;
    for (const auto& plugin : plugins) EXPECT_TRUE(identifiers.insert(plugin.at("identifier")).second) << plugin;
}

TEST_P(InstalledInstrument, PlaysAnAudibleNoteThatDecaysAfterTheNoteOff) {
    const Instrument& instrument = GetParam();
    Host host(false);
    host.load(instrument.identifier, "lv2");
    const std::string path = host.file("note.wav");
    const json reply = host.request({{"cmd", "render"}, {"id", "lv2"}, {"note", instrument.note},
                                     {"velocity", 110}, {"duration_ms", 1000}, {"output", path}});
    ASSERT_EQ(reply.value("frames", 0), 44100 + 22050) << reply << host.logText();
    auto wav = readWav(path);
    ASSERT_TRUE(wav);
    const double held = std::max(rms(wav->left, 0, 44100), rms(wav->right, 0, 44100));
    const double tail = std::max(rms(wav->left, 66150 - 4410, 66150), rms(wav->right, 66150 - 4410, 66150));
    EXPECT_GT(held, 0.005) << "not audible";
    EXPECT_LT(tail, held / 10) << "no decay after the note-off";
}

// The plugin's own processing may start a note a little before or after the
// frame it was given (some work in chunks of 64 or 128 frames), but never at
// the edge of the 512-frame render block that holds it.
TEST_P(InstalledInstrument, TakesAScheduledNoteAtItsFrameInAStream) {
    const Instrument& instrument = GetParam();
    Host host(false);
    host.load(instrument.identifier, "lv2");
    const std::string ring = host.file("ring.raw");
    ASSERT_EQ(host.request({{"cmd", "start_stream"}, {"id", "lv2"}, {"ring_path", ring}, {"frames", 16384}})
                  .value("status", ""),
              "ok");
    constexpr size_t kNoteFrame = 1024 + 300;
    const json events = json::array({
        {{"sample_time", kNoteFrame}, {"status", 0x90}, {"data1", instrument.note}, {"data2", 110}},
        {{"sample_time", 9000}, {"status", 0x80}, {"data1", instrument.note}, {"data2", 0}},
    });
    ASSERT_EQ(host.request({{"cmd", "schedule_midi"}, {"id", "lv2"}, {"events", events}}).value("scheduled", 0), 2);
    ASSERT_EQ(host.request({{"cmd", "render_stream"}, {"id", "lv2"}, {"frames", 12000}}).value("frames", 0), 12000);
    auto audio = readRing(ring, 12000);
    ASSERT_TRUE(audio);
    const float loudest = std::max(peak(audio->left, 0, 12000), peak(audio->right, 0, 12000));
    ASSERT_GT(loudest, 0.01f);
    size_t onset = 12000;
    for (size_t i = 0; i < 12000 && onset == 12000; ++i)
        if (std::max(std::fabs(audio->left[i]), std::fabs(audio->right[i])) > loudest / 100) onset = i;
    EXPECT_GE(onset, kNoteFrame - 128);
    EXPECT_LE(onset, kNoteFrame + 192);
}

// The drum kit's multi-output variant (Debian's avldrums.lv2) has an output
// per drum: five without designation (kick, snare, hi-hat, tom, floor tom)
// and two designated stereo pairs (cymbals, percussion). Each drum is heard
// on the side its output goes to: the kick and the snare are the main pair,
// the hi-hat and the tom a pair in order, the floor tom left over on both,
// the cymbals' pair on both sides. (Only the first two were heard before
// every output reached the bus.)
TEST(LV2Installed, EveryDrumOfAMultiOutputKitIsHeardOnItsSide) {
    enum Side { Left, Right, Both };
    struct Drum {
        const char* name;
        int note;
        Side side;
    };
    const Drum drums[] = {{"kick", 36, Left},       {"snare", 38, Right},  {"hi-hat", 42, Left},
                          {"tom", 45, Right},       {"floor tom", 41, Both}, {"crash cymbal", 49, Both}};
    Host host(false);
    const std::string kit = identifierNamed(host.request({{"cmd", "list_plugins"}}), "Black Pearl Drumkit Multi");
    ASSERT_FALSE(kit.empty()) << "the multi-output kit of avldrums.lv2 is not installed";
    host.load(kit, "kit");
    for (const Drum& drum : drums) {
        const std::string path = host.file("drum.wav");
        const json reply = host.request({{"cmd", "render"}, {"id", "kit"}, {"note", drum.note}, {"velocity", 110},
                                         {"duration_ms", 500}, {"output", path}});
        ASSERT_EQ(reply.value("status", ""), "ok") << reply;
        auto wav = readWav(path);
        ASSERT_TRUE(wav);
        const double left = rms(wav->left, 0, 22050), right = rms(wav->right, 0, 22050);
        // Heard where it goes, silent elsewhere.
        const bool onLeft = drum.side != Right, onRight = drum.side != Left;
        EXPECT_EQ(left > 0.005, onLeft) << drum.name << ": left " << left;
        EXPECT_EQ(right > 0.005, onRight) << drum.name << ": right " << right;
        EXPECT_TRUE(onLeft || left < 0.001) << drum.name << ": left " << left;
        EXPECT_TRUE(onRight || right < 0.001) << drum.name << ": right " << right;
    }
}

PropertyList::Dictionary stateOf(const json& reply) {
    const auto bytes = initWithBase64EncodedString(reply.value("preset_data_b64", ""));
    if (!bytes) return {};
    auto plist = NSPropertyListSerialization::propertyListWithData(*bytes, 0, nullptr, nullptr);
    return plist && plist->dictionary() ? *plist->dictionary() : PropertyList::Dictionary{};
}

std::string blobOf(const PropertyList::Dictionary& state) {
    auto data = NSPropertyListSerialization::dataWithPropertyList(state, NSPropertyListBinaryFormat_v1_0, 0, nullptr);
    return data ? base64EncodedStringWithOptions(*data) : std::string();
}

// Every control at 60% of its value (the unit takes a value into its range).
PropertyList::Dictionary withControlsMoved(PropertyList::Dictionary state) {
    const auto controls = state.find("controls");
    if (controls == state.end() || !controls->second.dictionary()) return state;
    PropertyList::Dictionary moved;
    for (const auto& [symbol, value] : *controls->second.dictionary())
        moved.emplace(symbol, value.number() ? PropertyList(*value.number() * 0.6) : value);
    controls->second = PropertyList(std::move(moved));
    return state;
}

double loudnessDistance(const Audio& reference, const Audio& other) {
    return lv2test::loudnessDistance(envelope(reference.left, reference.right), envelope(other.left, other.right));
}

// "get_parameters" of a configured instance, "apply_preset" into a fresh one:
// the same notes then sound the same. Each instance plays a note first, so
// that all three share the same history and the program change is taken.
TEST_P(InstalledInstrument, AStateTakenThroughTheHostMakesAFreshInstanceSoundTheSame) {
    const Instrument& instrument = GetParam();
    Host host(false);
    const json note = {{"cmd", "render"}, {"note", instrument.note}, {"velocity", 100}, {"duration_ms", 500}};
    auto play = [&](const std::string& id) -> std::optional<Audio> {
        json request = note;
        request["id"] = id;
        request["output"] = host.file(id + ".wav");
        const json reply = host.request(request);
        EXPECT_EQ(reply.value("status", ""), "ok") << reply;
        return readWav(host.file(id + ".wav"));
    };
    auto applyPreset = [&](const std::string& id, const std::string& blob) {
        EXPECT_EQ(host.request({{"cmd", "apply_preset"}, {"id", id}, {"preset_data_b64", blob}}),
                  json({{"status", "ok"}}));
    };
    host.load(instrument.identifier, "configured");
    const auto fresh = stateOf(host.request({{"cmd", "get_parameters"}, {"id", "configured"}}));
    ASSERT_TRUE(fresh.count("controls")) << "no controls in the state";
    applyPreset("configured", blobOf(withControlsMoved(fresh)));
    if (instrument.program >= 0) {
        const json change = json::array({{{"sample_time", 0}, {"status", 0xC0}, {"data1", instrument.program}, {"data2", 0}}});
        ASSERT_EQ(host.request({{"cmd", "schedule_midi"}, {"id", "configured"}, {"events", change}}).value("scheduled", 0),
                  1);
    }
    ASSERT_TRUE(play("configured"));
    const json taken = host.request({{"cmd", "get_parameters"}, {"id", "configured"}});
    ASSERT_EQ(taken.value("status", ""), "ok") << taken;

    host.load(instrument.identifier, "restored");
    applyPreset("restored", taken.at("preset_data_b64"));
    ASSERT_TRUE(play("restored"));
    host.load(instrument.identifier, "untouched");
    ASSERT_TRUE(play("untouched"));

    const auto expected = play("configured"), actual = play("restored"), plain = play("untouched");
    ASSERT_TRUE(expected && actual && plain);
    ASSERT_GT(expected->frames(), 2205u);
    EXPECT_LT(loudnessDistance(*expected, *actual), 0.03);
    if (instrument.configurationShapesSound) {
        EXPECT_GT(loudnessDistance(*expected, *plain), 0.10) << "the configuration changed nothing";
    }
}

INSTANTIATE_TEST_SUITE_P(Debian, InstalledInstrument, testing::ValuesIn(kInstalledInstruments), packageTestName);

}  // namespace
