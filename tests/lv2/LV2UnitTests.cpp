// The probe instrument as an audio unit in process: rendering, controls,
// worker, state, sample-rate changes and refusals. LV2_PATH holds only the
// probe bundle (set by the test's environment).
#include "ProbeUnit.h"
#include "WaitUntil.h"
#include "lv2/host/LV2World.h"

#include <Platform/NSException.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace lv2probe;

TEST(LV2Unit, InstrumentsOfTheBundleAreInstalledInURIOrder) {
    AudioComponentDescription probes{};
    probes.componentManufacturer = kSorv;
    std::vector<std::string> names, identifiers;
    for (const auto& component :
         AVAudioUnitComponentManager::sharedAudioUnitComponentManager().componentsMatchingDescription(probes)) {
        names.push_back(component->name().value_or(""));
        EXPECT_EQ(component->manufacturerName(), "Sorvane Tests");
        EXPECT_EQ(component->audioComponentDescription().componentType, kAudioUnitType_MusicDevice);
        identifiers.push_back(codeText(component->audioComponentDescription().componentSubType));
    }
    // The effect of the bundle is no instrument; the keyboard class is a subclass of one.
    EXPECT_EQ(names, (std::vector<std::string>{"Sorvane Keys", "Sorvane Needs Feature", "Sorvane No Descriptor",
                                               "Sorvane Odd Port", "Sorvane Four Outputs", "Sorvane Grouped Outputs",
                                               "Sorvane Probe", "Sorvane Probe Mono", "Sorvane Refuses",
                                               "Sorvane Undescribed", "Sorvane Unlinked"}));
    EXPECT_EQ(identifiers, (std::vector<std::string>{"keQ1", "ne2A", "no3g", "odNs", "ou5W", "outL", "prIE", "prWF",
                                                     "re5E", "un6u", "unwO"}));
}

// What a plugin process of the probe loads: the probe's bundle, once, though
// its data and its editor live there too, and of the vocabularies on LV2_PATH
// only lv2core and units (the plugin classes, the unit symbols); nothing for
// a plugin the world does not have.
TEST(LV2Unit, APluginProcessOfTheProbeLoadsOnlyTheBundlesItNeeds) {
    LV2World& world = LV2World::shared();
    const std::string path = "file://" + std::string(SORVANE_LV2_TEST_PATH) + "/";
    EXPECT_EQ(world.bundlesOf(world.pluginWithURI("urn:sorvane:test:lv2:probe")),
              (std::vector<std::string>{path + "sorvane-probe.lv2/", path + "core.lv2/", path + "units.lv2/"}));
    EXPECT_TRUE(world.bundlesOf(nullptr).empty());
}

TEST(LV2Unit, RefusalsNameWhatStandsInTheWay) {
    struct Case {
        const char* name;
        std::string description;
    };
    const std::string bundle = std::string(SORVANE_LV2_TEST_PATH) + "/sorvane-probe.lv2/";
    const Case cases[] = {
        {"Sorvane Needs Feature",
         "The LV2 plugin urn:sorvane:test:lv2:needs-feature requires the feature urn:sorvane:test:lv2#unobtainium, "
         "which this host does not offer"},
        {"Sorvane Refuses",
         "The LV2 plugin urn:sorvane:test:lv2:refuses failed to instantiate: its instantiate function returned no "
         "instance; it reported: no instance, as always"},
        {"Sorvane Unlinked", "The LV2 plugin urn:sorvane:test:lv2:unlinked failed to instantiate: its library could "
                             "not be loaded: " + bundle + "sorvane_unlinked.so: undefined symbol: sorvane_test_missing_symbol"},
        {"Sorvane No Descriptor", "The LV2 plugin urn:sorvane:test:lv2:no-descriptor failed to instantiate: its "
                                  "library " + bundle + "sorvane_probe_ui.so has no lv2_descriptor function"},
        {"Sorvane Undescribed", "The LV2 plugin urn:sorvane:test:lv2:undescribed failed to instantiate: its library " +
                                    bundle + "sorvane_outputs.so does not describe it"},
        {"Sorvane Odd Port",
         "The LV2 plugin urn:sorvane:test:lv2:odd-port cannot be hosted: port \"strange\" is of a kind this host "
         "cannot connect"},
    };
    for (const auto& c : cases) {
        Made made = instantiate(c.name);
        EXPECT_FALSE(made.unit) << c.name;
        ASSERT_TRUE(made.error) << c.name;
        EXPECT_EQ(made.error->domain, NSOSStatusErrorDomain);
        EXPECT_EQ(made.error->code, kAudioUnitErr_FailedInitialization);
        EXPECT_EQ(made.error->localizedDescription, c.description);
    }
}

TEST(LV2Unit, FeaturesOptionsAndPortsAsThePluginSeesThem) {
    Probe probe;
    ASSERT_TRUE(probe.ok());
    EXPECT_EQ(probe.lines("instantiate"), std::vector<std::string>{"instantiate 44100 4096 512 65536"});
    EXPECT_EQ(probe.lines("activate").size(), 1u);
    const LV2PortLayout& ports = probe.unit().ports();
    EXPECT_EQ(ports.controlInputs, (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(ports.audioOutputs, (std::vector<uint32_t>{5, 6}));
    EXPECT_EQ(ports.midiInput, 0u);
    const LV2Port& tune = ports.ports[2];
    EXPECT_EQ(tune.name, "Tune");
    EXPECT_EQ(tune.unit, "semi");
    EXPECT_EQ(tune.minimum, -12.0f);
    EXPECT_EQ(tune.maximum, 12.0f);
    EXPECT_TRUE(tune.integer);
    EXPECT_EQ(ports.ports[3].unit, "s");
}

TEST(LV2Unit, ControlInputsAreTheParameterTree) {
    Probe probe;
    ASSERT_TRUE(probe.ok());
    const AUParameterTreePtr tree = probe.unit().parameterTree();
    ASSERT_TRUE(tree);
    struct Expected {
        const char* identifier;
        const char* name;
        AUParameterAddress address;
        AudioUnitParameterUnit unit;
        AUValue min, max, value;
    };
    const Expected expected[] = {
        {"gain", "Gain", 1, kAudioUnitParameterUnit_LinearGain, 0.0f, 1.0f, 0.5f},
        {"tune", "Tune", 2, kAudioUnitParameterUnit_RelativeSemiTones, -12.0f, 12.0f, 0.0f},
        {"release", "Release", 3, kAudioUnitParameterUnit_Seconds, 0.001f, 2.0f, 0.05f},
    };
    ASSERT_EQ(tree->allParameters().size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        const AUParameter& parameter = *tree->allParameters()[i];
        EXPECT_EQ(parameter.identifier(), expected[i].identifier);
        EXPECT_EQ(parameter.displayName(), expected[i].name);
        EXPECT_EQ(parameter.address(), expected[i].address);
        EXPECT_EQ(parameter.unit(), expected[i].unit);
        EXPECT_EQ(parameter.minValue(), expected[i].min);
        EXPECT_EQ(parameter.maxValue(), expected[i].max);
        EXPECT_EQ(parameter.value(), expected[i].value);
    }
    EXPECT_FALSE(tree->parameterWithAddress(4));  // the level output is no parameter
    tree->parameterWithAddress(1)->setValue(7.0f);  // taken into the range
    EXPECT_EQ(tree->parameterWithAddress(1)->value(), 1.0f);
}

TEST(LV2Unit, EventsActAtTheirOwnFrame) {
    Probe probe;
    ASSERT_TRUE(probe.ok());
    probe.midi(100, 0x90, 60, 127);
    probe.midi(700, 0x80, 60, 0);
    probe.midi(700, 0xB0, 7, 5);  // same frame: scheduling order
    probe.renderBlocks(2048);
    EXPECT_EQ(firstNonZero(probe.left()), 100u);
    EXPECT_FLOAT_EQ(probe.left()[100], 0.5f);  // cosine at full level: gain 0.5, velocity 127
    EXPECT_FLOAT_EQ(probe.right()[100], 0.25f);
    EXPECT_EQ(probe.lines("event"),
              (std::vector<std::string>{"event 100 144 60 127", "event 700 128 60 0", "event 700 176 7 5"}));
    // Released at 700 with the default 50 ms release.
    EXPECT_GT(peak(probe.left(), 600, 700), 0.4f);
    EXPECT_LT(peak(probe.left(), 1900, 2048), 0.5f * std::exp(-1200.0 / (0.05 * 44100)) * 1.01f);
}

TEST(LV2Unit, ALongRenderRunsThePluginInPartsOfItsMaximum) {
    Probe probe;
    ASSERT_TRUE(probe.ok());
    probe.midi(9000, 0x90, 64, 127);
    probe.render(10000);
    EXPECT_EQ(firstNonZero(probe.left()), 9000u);
    EXPECT_TRUE(probe.lines("long-run").empty());
    EXPECT_EQ(probe.lines("event"), std::vector<std::string>{"event 9000 144 64 127"});
}

TEST(LV2Unit, ControlValuesReachThePluginAtTheNextRender) {
    Probe probe;
    ASSERT_TRUE(probe.ok());
    probe.renderBlocks(512);
    // From another thread, as an editor would.
    std::thread([&] { probe.unit().parameterTree()->parameterWithAddress(1)->setValue(1.0f); }).join();
    probe.midi(600, 0x90, 60, 127);
    probe.renderBlocks(512);
    EXPECT_FLOAT_EQ(probe.left()[600], 1.0f);
    EXPECT_EQ(probe.lines("control"), (std::vector<std::string>{"control gain 0.5 0", "control tune 0 0",
                                                                 "control release 0.05 0", "control gain 1 512"}));
}

TEST(LV2Unit, AMonoInstrumentPlaysOnBothChannels) {
    Probe probe("Sorvane Probe Mono");
    ASSERT_TRUE(probe.ok());
    probe.midi(10, 0x90, 60, 127);
    probe.renderBlocks(1024);
    EXPECT_EQ(firstNonZero(probe.left()), 10u);
    EXPECT_EQ(probe.left(), probe.right());
}

// Every audio output reaches the bus: the outputs' levels (output k holds
// 2^(k-1) / 2048 while the note is held) add up on the side each goes to.
TEST(LV2Unit, OutputsPastTheMainPairAreMixedIn) {
    Probe probe("Sorvane Grouped Outputs");
    ASSERT_TRUE(probe.ok());
    using Side = LV2BusSide;
    // The main pair (1, 2); a right and a left designation (3, 5); center (6)
    // and a mono group's member (8) on both; 4 and 7 a pair in order; 9 left over.
    EXPECT_EQ(probe.unit().ports().mixedOutputs,
              (std::vector<LV2MixedOutput>{{3, Side::Right}, {4, Side::Left}, {5, Side::Left}, {6, Side::Both},
                                           {7, Side::Right}, {8, Side::Both}, {9, Side::Both}}));
    probe.midi(100, 0x90, 60, 100);
    probe.midi(5000, 0x80, 60, 0);
    // One render longer than the plugin's maximum: mixed part by part.
    probe.render(4096 + 2048);
    EXPECT_EQ(probe.left()[99], 0.0f);
    for (size_t frame : {size_t(100), size_t(4095), size_t(4096), size_t(4999)}) {
        EXPECT_EQ(probe.left()[frame], float(1 + 8 + 16 + 32 + 128 + 256) / 2048) << frame;
        EXPECT_EQ(probe.right()[frame], float(2 + 4 + 32 + 64 + 128 + 256) / 2048) << frame;
    }
    EXPECT_EQ(probe.left()[5000], 0.0f);
    EXPECT_EQ(probe.right()[5000], 0.0f);
}

TEST(LV2Unit, WorkIsDoneOnAnotherThreadAndAnsweredInARunCycle) {
    Probe probe;
    ASSERT_TRUE(probe.ok());
    probe.midi(100, 0xB0, 22, 21);
    probe.render(512);
    // The response comes in the first cycle after the work is done.
    testsupport::waitUntil([&] {
        if (!probe.lines("response").empty()) return true;
        probe.render(512);
        return false;
    });
    EXPECT_EQ(probe.lines("work"), std::vector<std::string>{"work 21 other"});
    const auto responses = probe.lines("response");
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].rfind("response 42 ", 0), 0u) << responses[0];
    EXPECT_GE(std::stoul(responses[0].substr(12)), 512u);
}

void configure(Probe& probe) {
    probe.unit().parameterTree()->parameterWithAddress(3)->setValue(0.2f);  // release
    probe.midi(0, 0xB0, 20, 64);            // harmonic
    probe.midi(0, 0xB0, 21, 80);            // detune +16 cents
    probe.render(512);
}

LV2InstrumentState configuredState(Probe& probe) {
    configure(probe);
    LV2InstrumentState state;
    std::string error;
    EXPECT_TRUE(probe.unit().saveState(&state, &error)) << error;
    return state;
}

TEST(LV2Unit, StateHoldsControlsPropertiesAndFiles) {
    Probe probe;
    ASSERT_TRUE(probe.ok());
    const LV2InstrumentState state = configuredState(probe);
    EXPECT_EQ(state.pluginURI, "urn:sorvane:test:lv2:probe");
    EXPECT_EQ(state.controls, (std::map<std::string, float>{{"gain", 0.5f}, {"release", 0.2f}, {"tune", 0.0f}}));
    ASSERT_EQ(state.plugin.properties.size(), 3u);
    const auto& harmonic = state.plugin.properties[0];
    EXPECT_EQ(harmonic.key, "urn:sorvane:test:lv2#harmonic");
    EXPECT_EQ(harmonic.type, "http://lv2plug.in/ns/ext/atom#Int");
    EXPECT_EQ(harmonic.value, (std::vector<uint8_t>{64, 0, 0, 0}));
    EXPECT_EQ(state.plugin.properties[1].key, "urn:sorvane:test:lv2#label");
    EXPECT_EQ(state.plugin.properties[1].value, (std::vector<uint8_t>{'p', 'r', 'o', 'b', 'e', 0}));
    const auto& path = state.plugin.properties[2];
    EXPECT_EQ(path.type, "http://lv2plug.in/ns/ext/atom#Path");
    EXPECT_EQ(std::string(path.value.begin(), path.value.end()), std::string("probe/detune.txt", 17));
    ASSERT_EQ(state.plugin.files.size(), 1u);
    EXPECT_EQ(state.plugin.files[0].name, "probe/detune.txt");
    EXPECT_EQ(std::string(state.plugin.files[0].contents.begin(), state.plugin.files[0].contents.end()), "16\n");
}

TEST(LV2Unit, AStateRestoredIntoAFreshInstanceSoundsTheSame) {
    Probe first;
    ASSERT_TRUE(first.ok());
    const LV2InstrumentState state = configuredState(first);
    Probe second;
    ASSERT_TRUE(second.ok());
    std::string error;
    ASSERT_TRUE(second.unit().restoreState(state, &error)) << error;
    EXPECT_EQ(second.lines("restore"), std::vector<std::string>{"restore 64 16"});
    EXPECT_EQ(second.unit().parameterTree()->parameterWithAddress(3)->value(), 0.2f);
    second.render(512);  // both at the same point of their timelines
    for (Probe* probe : {&first, &second}) {
        probe->midi(1024 + 37, 0x90, 57, 90);
        probe->midi(1024 + 3000, 0x80, 57, 0);
        probe->renderBlocks(8192);
    }
    EXPECT_EQ(first.left(), second.left());
    EXPECT_EQ(first.right(), second.right());
    EXPECT_GT(peak(second.left(), 1024, 4096), 0.1f);
}

TEST(LV2Unit, ARefusedStateChangesNothing) {
    Probe probe;
    ASSERT_TRUE(probe.ok());
    LV2InstrumentState good = configuredState(probe);
    struct Case {
        const char* what;
        LV2InstrumentState state;
        const char* error;
    };
    LV2InstrumentState foreign = good, notANumber = good, escaping = good;
    foreign.pluginURI = "urn:other";
    notANumber.controls["gain"] = NAN;
    notANumber.controls["release"] = 1.5f;
    escaping.plugin.files[0].name = "../escape";
    const Case cases[] = {
        {"foreign", foreign, "The state belongs to another LV2 plugin (urn:other)"},
        {"nan", notANumber, "The value of control \"gain\" is not a finite number"},
        {"escaping", escaping, "State file name \"../escape\" is not allowed"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(probe.unit().restoreState(c.state, &error)) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
        EXPECT_EQ(probe.unit().parameterTree()->parameterWithAddress(3)->value(), 0.2f) << c.what;
    }
    EXPECT_TRUE(probe.lines("restore").empty());
    // Controls of other plugin versions are left out.
    LV2InstrumentState extra = good;
    extra.controls["no-such-port"] = 3.0f;
    std::string error;
    EXPECT_TRUE(probe.unit().restoreState(extra, &error)) << error;
}

TEST(LV2Unit, FullStateIsAPropertyListOfControlsPropertiesAndFiles) {
    Probe probe;
    ASSERT_TRUE(probe.ok());
    configure(probe);
    const auto state = probe.unit().fullState();
    ASSERT_TRUE(state);
    using Dictionary = PropertyList::Dictionary;
    const Dictionary expected{
        {"version", 1},
        {"plugin", "urn:sorvane:test:lv2:probe"},
        {"controls", Dictionary{{"gain", 0.5}, {"release", double(0.2f)}, {"tune", 0.0}}},
        {"state",
         Dictionary{
             {"urn:sorvane:test:lv2#harmonic",
              Dictionary{{"type", "http://lv2plug.in/ns/ext/atom#Int"}, {"flags", 3}, {"value", 64}}},
             {"urn:sorvane:test:lv2#label",
              Dictionary{{"type", "http://lv2plug.in/ns/ext/atom#String"}, {"flags", 3}, {"value", "probe"}}},
             {"urn:sorvane:test:lv2#detuneFile",
              Dictionary{{"type", "http://lv2plug.in/ns/ext/atom#Path"}, {"flags", 3}, {"value", "probe/detune.txt"}}},
         }},
        {"files", Dictionary{{"probe/detune.txt", PropertyList::Data{'1', '6', '\n'}}}},
    };
    EXPECT_EQ(*state, expected);
}

TEST(LV2Unit, SetFullStateMakesAFreshInstanceSoundTheSame) {
    Probe first;
    ASSERT_TRUE(first.ok());
    configure(first);
    const auto state = first.unit().fullState();
    ASSERT_TRUE(state);
    Probe second;
    ASSERT_TRUE(second.ok());
    second.unit().setFullState(*state);
    second.render(512);
    for (Probe* probe : {&first, &second}) {
        probe->midi(1024 + 300, 0x90, 62, 100);
        probe->midi(1024 + 5000, 0x80, 62, 0);
        probe->renderBlocks(16384);
    }
    EXPECT_EQ(first.left(), second.left());
    EXPECT_EQ(first.right(), second.right());
    EXPECT_EQ(second.unit().fullState(), state);
}

TEST(LV2Unit, SetFullStateRefusesWithAReasonAndKeepsTheState) {
    Probe probe;
    ASSERT_TRUE(probe.ok());
    configure(probe);
    const PropertyList::Dictionary good = *probe.unit().fullState();
    auto with = [&](const std::string& member, PropertyList value) {
        PropertyList::Dictionary changed = good;
        changed[member] = std::move(value);
        return changed;
    };
    auto without = [&](const std::string& member) {
        PropertyList::Dictionary changed = good;
        changed.erase(member);
        return changed;
    };
    auto property = [&](PropertyList value) {
        PropertyList::Dictionary state = *good.at("state").dictionary();
        state["urn:sorvane:test:lv2#harmonic"] =
            PropertyList::Dictionary{{"type", "http://lv2plug.in/ns/ext/atom#Int"}, {"flags", 3}, {"value", value}};
        return with("state", state);
    };
    struct Case {
        PropertyList::Dictionary state;
        const char* reason;
    };
    const Case cases[] = {
        {without("version"), "The LV2 state has no version"},
        {with("version", 2), "Unknown LV2 state version 2"},
        {with("plugin", "urn:sorvane:test:lv2:keys"), "The state belongs to another LV2 plugin (urn:sorvane:test:lv2:keys)"},
        {without("plugin"), "The LV2 state names no plugin"},
        {with("controls", PropertyList::Dictionary{{"gain", "loud"}}), "The value of control \"gain\" is not a number"},
        {with("controls", PropertyList::Array{}), "The LV2 state's controls are not a dictionary"},
        {property("sixty-four"), "State property urn:sorvane:test:lv2#harmonic has a value of the wrong kind"},
        {property(int64_t(1) << 40), "State property urn:sorvane:test:lv2#harmonic has a value of the wrong kind"},
        {with("state", PropertyList::Dictionary{{"urn:k", 5}}), "State property urn:k is malformed"},
        {with("files", PropertyList::Dictionary{{"../../evil", PropertyList::Data{1}}}),
         "State file name \"../../evil\" is not allowed"},
        {with("files", PropertyList::Dictionary{{"probe/detune.txt", "16"}}), "State file \"probe/detune.txt\" is not data"},
    };
    for (const auto& c : cases) {
        try {
            probe.unit().setFullState(c.state);
            ADD_FAILURE() << "accepted: " << c.reason;
        } catch (const NSException& exception) {
            EXPECT_EQ(exception.name(), NSInvalidArgumentException);
            EXPECT_EQ(exception.reason(), c.reason);
        }
    }
    EXPECT_EQ(probe.unit().fullState(), good);
    EXPECT_TRUE(probe.lines("restore").empty());
    // A state without the plugin's own part restores the controls alone.
    PropertyList::Dictionary controlsOnly = without("state");
    controlsOnly.erase("files");
    controlsOnly["controls"] = PropertyList::Dictionary{{"gain", 0.25}};
    probe.unit().setFullState(controlsOnly);
    EXPECT_EQ(probe.unit().parameterTree()->parameterWithAddress(1)->value(), 0.25f);
}

TEST(LV2Unit, AnotherSampleRateMakesThePluginAgainWithItsState) {
    Probe probe("Sorvane Probe", 48000.0);
    ASSERT_TRUE(probe.ok());
    EXPECT_EQ(probe.lines("instantiate"),
              (std::vector<std::string>{"instantiate 44100 4096 512 65536", "instantiate 48000 4096 512 65536"}));
    probe.midi(0, 0x90, 69, 127);
    probe.render(48000);
    // 440 Hz at 48 kHz: the cosine is back at its peak after 1200 frames... of 48000 / 440.
    EXPECT_NEAR(probe.left()[0], 0.5f, 1e-6);
    EXPECT_NEAR(probe.left()[1200], 0.5f * std::cos(2 * M_PI * 440.0 * 1200 / 48000), 1e-4);
}

}  // namespace
