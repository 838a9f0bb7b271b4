// The platform instruments' parameters and full state: what they expose,
// that a restored state sounds exactly like the original, and that a refused
// state changes nothing.
#include "AudioMeasures.h"
#include "PlatformTestSupport.h"

#include <Platform/NSPropertyListSerialization.h>

#include <atomic>
#include <cmath>
#include <thread>

namespace {

// Holds what the helpers below need together: the instance, for the low-level handle; its unit,
// for parameters and state; and the unit's MIDI scheduling block.
struct Synth {
    AVAudioUnitPtr instance;
    AUAudioUnitPtr unit;
    AUScheduleMIDIEventBlock midi;
};

// Instantiates a platform instrument. The subtype replaces the "dls " default. Passing allocate as
// false leaves render resources unallocated, for tests that restore state before allocation. If
// instantiation fails, it records a failure and returns an empty Synth.
Synth makeSynth(uint32_t subtype = kAudioUnitSubType_DLSSynth, bool allocate = true) {
    AudioComponentDescription description = describe("aumu", "dls ", "appl");
    description.componentSubType = subtype;
    Instantiation made = instantiate(description);
    EXPECT_TRUE(made.unit);
    if (!made.unit) return {};
    AUAudioUnitPtr unit = made.unit->auAudioUnit();
    NSErrorPtr error;
    if (allocate) {
        EXPECT_TRUE(unit->allocateRenderResourcesAndReturnError(&error));
    }
    return {made.unit, unit, unit->scheduleMIDIEventBlock()};
}

// Copies the bytes into contiguous storage and schedules them on cable 0 at the given sample time,
// which defaults to immediate.
void send(const Synth& synth, std::initializer_list<uint8_t> bytes, AUEventSampleTime time = AUEventSampleTimeImmediate) {
    const std::vector<uint8_t> message(bytes);
    synth.midi(time, 0, NSInteger(message.size()), message.data());
}

// Searches linearly by identifier. If nothing matches, it records a failure and returns a static
// placeholder, so the caller's setValue still has an object to act on.
AUParameter& parameter(const Synth& synth, const char* identifier) {
    for (const AUParameterPtr& p : synth.unit->parameterTree()->allParameters())
        if (p->identifier() == identifier) return *p;
    ADD_FAILURE() << "no parameter " << identifier;
    static AUParameter none("", "", 0, 0, 0, kAudioUnitParameterUnit_Generic, 0);
    return none;
}

// A phrase on three channels with a bend and overlapping notes, placed
// relative to the renderer's time; both channels of the output, in order.
std::vector<float> playPhrase(const Synth& synth, BlockRenderer& renderer) {
    // Every time is offset from the renderer's current sample time, so the phrase lands inside the
    // next render however much has already been rendered.
    const AUEventSampleTime t = renderer.sampleTime();
    send(synth, {0x90, 60, 100}, t + 10);
    send(synth, {0x91, 67, 80}, t + 300);
    send(synth, {0x92, 43, 127}, t + 1500);
    // A pitch bend on channel 0, with the LSB data byte first and the MSB second, as MIDI orders
    // them.
    send(synth, {0xE0, 0x00, 0x50}, t + 6000);
    send(synth, {0x80, 60, 0}, t + 15000);
    send(synth, {0x81, 67, 0}, t + 16000);
    send(synth, {0x82, 43, 0}, t + 17000);
    // The output is cleared first so the result holds only this phrase. The 30000 frames cover the
    // last note-off at 17000 plus 13000 frames of release.
    renderer.clearOutput();
    EXPECT_EQ(renderer.render(30000), noErr);
    std::vector<float> both = renderer.left();
    // Left is followed by right, so one vector equality compares both channels sample for sample.
    both.insert(both.end(), renderer.right().begin(), renderer.right().end());
    return both;
}

std::vector<float> phraseOf(const Synth& synth) {
    BlockRenderer renderer(synth.unit);
    return playPhrase(synth, renderer);
}

using testsupport::peak;

// A state as the host carries it: a binary property list, base64 text, and back.
PropertyList::Dictionary throughTheWire(const PropertyList::Dictionary& state) {
    NSErrorPtr error;
    // Binary property-list format, then a base64 round trip, so that the restore sees the value
    // types a host would deliver.
    const std::optional<NSData> data =
        NSPropertyListSerialization::dataWithPropertyList(state, NSPropertyListBinaryFormat_v1_0, 0, &error);
    EXPECT_TRUE(data);
    const std::optional<NSData> decoded = initWithBase64EncodedString(base64EncodedStringWithOptions(*data));
    EXPECT_TRUE(decoded);
    const std::optional<PropertyList> back =
        NSPropertyListSerialization::propertyListWithData(*decoded, 0, nullptr, &error);
    EXPECT_TRUE(back && back->dictionary());
    // On any failure an empty dictionary is returned, so the calling test goes on and fails at its
    // state comparison.
    return back && back->dictionary() ? *back->dictionary() : PropertyList::Dictionary{};
}

// A sound set up through parameters and MIDI, far from the defaults.
void setUpASound(const Synth& synth) {
    // Every value lies inside the ranges checked in ExposesTheParametersItsVoicesUse but away from
    // the defaults, so a lost parameter shows in state and in sound.
    parameter(synth, "volume").setValue(-6.0f);
    parameter(synth, "tuning").setValue(-35.0f);
    parameter(synth, "attack").setValue(250.0f);
    parameter(synth, "release").setValue(60.0f);
    parameter(synth, "brightness").setValue(180.0f);
    parameter(synth, "bendRange").setValue(7.0f);
    send(synth, {0xC0, 40});             // strings
    // Bank select on channel 1: controller 0 sets the MSB to 121 and controller 32 sets the LSB to
    // 3, before program 8.
    send(synth, {0xB1, 0, 121});
    send(synth, {0xB1, 32, 3});          // another bank
    send(synth, {0xC1, 8});
    send(synth, {0xC2, 33});             // bass
    BlockRenderer renderer(synth.unit);  // the events act in this block
    // Immediate events take effect only when a block renders, so this render is what makes the
    // program and bank choices part of the state.
    EXPECT_EQ(renderer.render(512), noErr);
}

const PropertyList::Dictionary& channel(const PropertyList::Dictionary& state, size_t index) {
    // Uses at(), so a state without "channels" throws instead of returning an empty member.
    return *(*state.at("channels").array())[index].dictionary();
}

} // namespace

TEST(SynthState, ExposesTheParametersItsVoicesUse) {
    const Synth synth = makeSynth();
    const AUParameterTreePtr tree = synth.unit->parameterTree();
    ASSERT_TRUE(tree);
    struct Expected {
        const char* identifier;
        AudioUnitParameterUnit unit;
        AUValue min, max, value;
    };
    const Expected expected[] = {
        {"volume", kAudioUnitParameterUnit_Decibels, -60, 12, 0},
        {"tuning", kAudioUnitParameterUnit_Cents, -1200, 1200, 0},
        {"attack", kAudioUnitParameterUnit_Percent, 10, 1000, 100},
        {"release", kAudioUnitParameterUnit_Percent, 10, 1000, 100},
        {"brightness", kAudioUnitParameterUnit_Percent, 25, 400, 100},
        {"bendRange", kAudioUnitParameterUnit_RelativeSemiTones, 0, 24, 2},
    };
    // The count is exact and the order matters, because each parameter's address must equal its
    // position, from 0 to 5.
    ASSERT_EQ(tree->allParameters().size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        const AUParameter& p = *tree->allParameters()[i];
        EXPECT_EQ(p.identifier(), expected[i].identifier);
        EXPECT_FALSE(p.displayName().empty());
        EXPECT_EQ(p.address(), i);
        EXPECT_EQ(p.unit(), expected[i].unit) << p.identifier();
        EXPECT_EQ(p.minValue(), expected[i].min) << p.identifier();
        EXPECT_EQ(p.maxValue(), expected[i].max) << p.identifier();
        EXPECT_EQ(p.value(), expected[i].value) << p.identifier();
    }
}

// Each parameter, moved away from its default, changes what the same notes sound like.
TEST(SynthState, EveryParameterShapesTheSound) {
    // The plain reference uses the defaults and program 0. The loop below uses the strings
    // program, on which attack, release and brightness are all audible.
    const std::vector<float> plain = phraseOf(makeSynth());
    for (const auto& [identifier, value] : std::vector<std::pair<const char*, float>>{
             {"volume", -12}, {"tuning", 50}, {"attack", 400}, {"release", 300}, {"brightness", 250}, {"bendRange", 12}}) {
        // Each pass builds a fresh pair that differs only in the one parameter, so a difference in
        // output is that parameter's doing.
        const Synth synth = makeSynth();
        send(synth, {0xC0, 40}); // strings: attack, release and filter all audible
        parameter(synth, identifier).setValue(value);
        const Synth reference = makeSynth();
        send(reference, {0xC0, 40});
        EXPECT_NE(phraseOf(synth), phraseOf(reference)) << identifier;
    }
    EXPECT_GT(peak(plain), 0.01f);

    // Volume in decibels, tuning in cents.
    const Synth quiet = makeSynth();
    parameter(quiet, "volume").setValue(-40.0f);
    // A change of -40 dB scales amplitude by 10^(-40/20) = 0.01, so the peak ratio must be 0.01
    // within 0.0005.
    EXPECT_NEAR(peak(phraseOf(quiet)) / peak(plain), 0.01, 0.0005);
    const Synth octaveUp = makeSynth();
    send(octaveUp, {0xC0, 16}); // organ: steady pitch
    // A shift of +1200 cents is one octave. Note 57 (220 Hz) must then sound mostly at 440 Hz:
    // over frames 2048 to 8192, the 440 Hz energy must exceed three times the 220 Hz energy.
    parameter(octaveUp, "tuning").setValue(1200.0f);
    BlockRenderer renderer(octaveUp.unit);
    send(octaveUp, {0x90, 57, 100});
    ASSERT_EQ(renderer.render(8192), noErr);
    const auto& out = renderer.left();
    EXPECT_GT(goertzel(out, 2048, 8192, 440.0), 3 * goertzel(out, 2048, 8192, 220.0));
}

TEST(SynthState, FullStateHoldsVersionParametersAndEveryChannel) {
    const Synth synth = makeSynth();
    setUpASound(synth);
    const std::optional<PropertyList::Dictionary> state = synth.unit->fullState();
    ASSERT_TRUE(state);
    // The version is stored as the integer 1; the refusal cases below reject any other version and
    // any non-integer type.
    EXPECT_EQ(state->at("version"), PropertyList(1));
    const PropertyList::Dictionary& parameters = *state->at("parameters").dictionary();
    EXPECT_EQ(parameters.at("volume"), PropertyList(-6.0));
    EXPECT_EQ(parameters.at("bendRange"), PropertyList(7.0));
    // All 16 channels are stored even if untouched, so channel 15 still carries its program 0.
    ASSERT_EQ(state->at("channels").array()->size(), 16u);
    EXPECT_EQ(channel(*state, 0).at("program"), PropertyList(40));
    EXPECT_EQ(channel(*state, 1).at("bankMSB"), PropertyList(121));
    EXPECT_EQ(channel(*state, 1).at("bankLSB"), PropertyList(3));
    EXPECT_EQ(channel(*state, 1).at("program"), PropertyList(8));
    EXPECT_EQ(channel(*state, 15).at("program"), PropertyList(0));
}

TEST(SynthState, RestoredIntoAFreshInstanceItRendersBitIdenticalAudio) {
    // Both platform instruments must meet the same state contract.
    for (const uint32_t subtype : {kAudioUnitSubType_DLSSynth, kAudioUnitSubType_MIDISynth}) {
        const Synth original = makeSynth(subtype);
        setUpASound(original);
        const PropertyList::Dictionary state = throughTheWire(*original.unit->fullState());

        const Synth restored = makeSynth(subtype);
        restored.unit->setFullState(state);
        // A restore accepted without render resources being reallocated must already report the
        // full original state.
        EXPECT_EQ(restored.unit->fullState(), original.unit->fullState());

        // Restored before render resources exist: allocation keeps the state.
        const Synth early = makeSynth(subtype, false);
        early.unit->setFullState(state);
        NSErrorPtr error;
        ASSERT_TRUE(early.unit->allocateRenderResourcesAndReturnError(&error));

        // The original's phrase is rendered only after both copies have restored, so every unit
        // starts the phrase from the same state.
        const std::vector<float> expected = phraseOf(original);
        EXPECT_GT(peak(expected), 0.01f);
        EXPECT_EQ(phraseOf(restored), expected) << subtype;
        EXPECT_EQ(phraseOf(early), expected) << subtype;
        // A default instrument must sound different; otherwise equality above would prove nothing.
        EXPECT_NE(phraseOf(makeSynth()), expected) << "the state should matter";
    }
}

TEST(SynthState, ReallocatingKeepsTheStateAndResetsThePerformance) {
    const Synth synth = makeSynth();
    setUpASound(synth);
    const auto before = synth.unit->fullState();
    // Controller 7 sets channel volume on channel 0. It is not part of the state, so the state
    // comparison below cannot see it.
    send(synth, {0xB0, 7, 20}); // channel volume: performance, not state
    BlockRenderer renderer(synth.unit);
    ASSERT_EQ(renderer.render(512), noErr);
    // Deallocating and reallocating must keep everything in fullState while dropping performance
    // values such as channel volume.
    synth.unit->deallocateRenderResources();
    NSErrorPtr error;
    ASSERT_TRUE(synth.unit->allocateRenderResourcesAndReturnError(&error));
    EXPECT_EQ(synth.unit->fullState(), before);

    const Synth restored = makeSynth();
    restored.unit->setFullState(*before);
    // The restored unit never received controller 7, so equal phrases show that reallocation reset
    // channel volume and kept the state.
    EXPECT_EQ(phraseOf(synth), phraseOf(restored));
}

TEST(SynthState, ProgramChangeScheduledOnTheTimelineIsCapturedOnceItActs) {
    const Synth synth = makeSynth(kAudioUnitSubType_MIDISynth);
    BlockRenderer renderer(synth.unit);
    // After this render the timeline stands at 1024. Events at 1724 fall outside the next block
    // (1024 to 1535) and inside the one after (1536 to 2047).
    ASSERT_EQ(renderer.render(1024), noErr);
    send(synth, {0xB3, 0, 121}, 1024 + 700);
    send(synth, {0xB3, 32, 5}, 1024 + 700);
    send(synth, {0xC3, 57}, 1024 + 700);
    ASSERT_EQ(renderer.render(512), noErr);
    // Scheduled but not yet rendered, the change must not appear in the state.
    EXPECT_EQ(channel(*synth.unit->fullState(), 3).at("program"), PropertyList(0)) << "not yet due";
    ASSERT_EQ(renderer.render(512), noErr);
    const auto state = synth.unit->fullState();
    EXPECT_EQ(channel(*state, 3).at("program"), PropertyList(57));
    EXPECT_EQ(channel(*state, 3).at("bankLSB"), PropertyList(5));
    // Channel 2 is checked as a channel that received no messages and keeps its default program 0.
    EXPECT_EQ(channel(*state, 2).at("program"), PropertyList(0));

    const Synth restored = makeSynth(kAudioUnitSubType_MIDISynth);
    restored.unit->setFullState(throughTheWire(*state));
    // A state captured from timeline events survives the host round trip unchanged.
    EXPECT_EQ(restored.unit->fullState(), state);
}

// A host selects the melodic bank and program 0 through the unit's handle
// right after loading, before anything renders; a state restored after that
// must not be undone by those messages at the first render.
TEST(SynthState, BankAndProgramSentToTheHandleActAtOnce) {
    const Synth original = makeSynth();
    setUpASound(original);
    const PropertyList::Dictionary state = throughTheWire(*original.unit->fullState());

    const Synth restored = makeSynth();
    AudioUnit handle = restored.instance->audioUnit();
    // Bank MSB 7, bank LSB 2 and program 9 on channel 0 go through the low-level handle. The state
    // shows them before any render, so they acted at once.
    EXPECT_EQ(MusicDeviceMIDIEvent(handle, 0xB0, 0, 7, 0), noErr);
    EXPECT_EQ(MusicDeviceMIDIEvent(handle, 0xB0, 32, 2, 0), noErr);
    EXPECT_EQ(MusicDeviceMIDIEvent(handle, 0xC0, 9, 0, 0), noErr);
    const auto primed = restored.unit->fullState();
    EXPECT_EQ(channel(*primed, 0).at("bankMSB"), PropertyList(7));
    EXPECT_EQ(channel(*primed, 0).at("bankLSB"), PropertyList(2));
    EXPECT_EQ(channel(*primed, 0).at("program"), PropertyList(9));

    restored.unit->setFullState(state);
    // Equal sound and equal state show that the earlier handle messages were not replayed over the
    // restored state at the first render.
    EXPECT_EQ(phraseOf(restored), phraseOf(original));
    EXPECT_EQ(restored.unit->fullState(), original.unit->fullState());
}

// One refusal case. The name labels the test, damage alters one member of a valid state, and
// reason is the exact exception reason expected.
struct RefusedState {
    const char* name;
    std::function<void(PropertyList::Dictionary&)> damage;
    const char* reason;
};

// Lets the test framework print a case by its name instead of its raw bytes.
void PrintTo(const RefusedState& c, std::ostream* out) { *out << c.name; }

class SynthStateRefusalTest : public testing::TestWithParam<RefusedState> {};

// The offered state differs from the unit's in every member; a refusal must
// leave all of the unit's own state in place.
TEST_P(SynthStateRefusalTest, RefusesWithAReasonAndKeepsItsStateWhole) {
    const Synth donor = makeSynth();
    setUpASound(donor);
    // The donor's state (volume -6, brightness 180, channel 5 on program 0) differs from the
    // target's own settings below, so any partial apply would show.
    PropertyList::Dictionary offered = *donor.unit->fullState();
    GetParam().damage(offered);

    const Synth synth = makeSynth();
    parameter(synth, "volume").setValue(3.0f);
    parameter(synth, "brightness").setValue(50.0f);
    send(synth, {0xC5, 99});
    BlockRenderer renderer(synth.unit);
    ASSERT_EQ(renderer.render(512), noErr);
    const auto before = synth.unit->fullState();
    const std::vector<float> soundBefore = phraseOf(synth);
    // A refusal is reported by throwing NSException; returning normally counts as a failure.
    try {
        synth.unit->setFullState(offered);
        ADD_FAILURE() << "accepted";
    } catch (const NSException& exception) {
        EXPECT_EQ(exception.name(), NSInvalidArgumentException);
        ASSERT_TRUE(exception.reason());
        EXPECT_EQ(*exception.reason(), GetParam().reason);
    }
    // After a refusal the state must be unchanged. Reallocating and rendering again then checks
    // that nothing else changed that only shows in the sound.
    EXPECT_EQ(synth.unit->fullState(), before);
    synth.unit->deallocateRenderResources();
    NSErrorPtr error;
    ASSERT_TRUE(synth.unit->allocateRenderResourcesAndReturnError(&error));
    EXPECT_EQ(phraseOf(synth), soundBefore);
}

namespace {

// The accessors return const pointers, so const_cast gives the damage lambdas writable access.
// They assume the member exists with the expected type, which holds for the undamaged donor state.
PropertyList::Dictionary& parametersOf(PropertyList::Dictionary& state) {
    return const_cast<PropertyList::Dictionary&>(*state["parameters"].dictionary());
}

PropertyList::Array& channelsOf(PropertyList::Dictionary& state) {
    return const_cast<PropertyList::Array&>(*state["channels"].array());
}

PropertyList::Dictionary& channelOf(PropertyList::Dictionary& state, size_t index) {
    return const_cast<PropertyList::Dictionary&>(*channelsOf(state)[index].dictionary());
}

} // namespace

// Each case damages one member. A real 1.0 version or a real 4.0 program is refused even though it
// is numerically valid, so type is checked as well as value. A missing bank LSB gets the range
// message, not a "missing" message.
INSTANTIATE_TEST_SUITE_P(
    SynthState, SynthStateRefusalTest,
    testing::Values(
        RefusedState{"UnknownVersion", [](auto& s) { s["version"] = 2; }, "Unsupported state version 2"},
        RefusedState{"NoVersion", [](auto& s) { s.erase("version"); }, "The state has no version"},
        RefusedState{"VersionAsText", [](auto& s) { s["version"] = "1"; }, "State member 'version' is not an integer"},
        RefusedState{"VersionAsReal", [](auto& s) { s["version"] = 1.0; }, "State member 'version' is not an integer"},
        RefusedState{"ParametersAsArray", [](auto& s) { s["parameters"] = PropertyList::Array{}; },
                     "State member 'parameters' is not a dictionary"},
        RefusedState{"NoParameters", [](auto& s) { s.erase("parameters"); }, "State member 'parameters' is missing"},
        RefusedState{"ParameterMissing", [](auto& s) { parametersOf(s).erase("release"); },
                     "State member 'parameters.release' is missing"},
        RefusedState{"ParameterAsText", [](auto& s) { parametersOf(s)["tuning"] = "-35"; },
                     "State member 'parameters.tuning' is not a finite number"},
        RefusedState{"ParameterNaN", [](auto& s) { parametersOf(s)["bendRange"] = std::nan(""); },
                     "State member 'parameters.bendRange' is not a finite number"},
        RefusedState{"ParameterInfinite", [](auto& s) { parametersOf(s)["volume"] = HUGE_VAL; },
                     "State member 'parameters.volume' is not a finite number"},
        RefusedState{"NoChannels", [](auto& s) { s.erase("channels"); }, "State member 'channels' is missing"},
        RefusedState{"FifteenChannels", [](auto& s) { channelsOf(s).pop_back(); },
                     "State member 'channels' is not an array of 16 channels"},
        RefusedState{"ChannelsAsDictionary", [](auto& s) { s["channels"] = PropertyList::Dictionary{}; },
                     "State member 'channels' is not an array of 16 channels"},
        RefusedState{"ChannelAsText", [](auto& s) { channelsOf(s)[4] = "piano"; },
                     "State member 'channels[4]' is not a dictionary"},
        RefusedState{"ProgramTooLarge", [](auto& s) { channelOf(s, 15)["program"] = 128; },
                     "State member 'channels[15].program' is not an integer from 0 to 127"},
        RefusedState{"ProgramAsReal", [](auto& s) { channelOf(s, 0)["program"] = 4.0; },
                     "State member 'channels[0].program' is not an integer from 0 to 127"},
        RefusedState{"BankNegative", [](auto& s) { channelOf(s, 2)["bankMSB"] = -1; },
                     "State member 'channels[2].bankMSB' is not an integer from 0 to 127"},
        RefusedState{"BankMissing", [](auto& s) { channelOf(s, 9).erase("bankLSB"); },
                     "State member 'channels[9].bankLSB' is not an integer from 0 to 127"}),
    [](const auto& info) { return info.param.name; });

TEST(SynthState, OutOfRangeValuesAreClampedAndUnknownMembersIgnored) {
    const Synth donor = makeSynth();
    PropertyList::Dictionary state = *donor.unit->fullState();
    // Volume 100 must clamp to the maximum of 12, and tuning -1e300 to the minimum of -1200.
    // Unknown keys at either level must be ignored without an exception.
    parametersOf(state)["volume"] = 100;
    parametersOf(state)["tuning"] = -1e300;
    parametersOf(state)["futureParameter"] = 1;
    state["comment"] = "made by hand";
    const Synth synth = makeSynth();
    synth.unit->setFullState(state);
    EXPECT_EQ(parameter(synth, "volume").value(), 12.0f);
    EXPECT_EQ(parameter(synth, "tuning").value(), -1200.0f);
}

// The render thread reads parameter values once per render call, so a value
// set on another thread acts from the next block on.
TEST(SynthState, ParameterSetOnAnotherThreadReachesTheRender) {
    const Synth synth = makeSynth();
    // The organ program holds its level, so the last 512 of 8192 frames give a steady reference
    // peak after the attack.
    send(synth, {0xC0, 16}); // organ: holds its level
    send(synth, {0x90, 60, 110});
    BlockRenderer renderer(synth.unit);
    ASSERT_EQ(renderer.render(8192), noErr);
    const float loud = peak({renderer.left().end() - 512, renderer.left().end()});
    // The thread is joined before the next render, so the new value is in place when that block
    // reads the parameters.
    std::jthread([&] { parameter(synth, "volume").setValue(-40.0f); }).join();
    renderer.clearOutput();
    ASSERT_EQ(renderer.render(512), noErr);
    // -40 dB again means a ratio of 0.01, here with a tolerance of 0.001.
    EXPECT_NEAR(peak(renderer.left()) / loud, 0.01, 0.001);

    // Values and whole states set while blocks render: every block renders.
    std::atomic<bool> stop{false};
    const auto state = synth.unit->fullState();
    // Tuning cycles through -100 to 99 cents, and every 64th pass restores the whole state, while
    // the main thread renders 200 blocks of 256 frames that must all return noErr.
    std::jthread setter([&] {
        for (int i = 0; !stop; ++i) {
            parameter(synth, "tuning").setValue(float(i % 200 - 100));
            if (i % 64 == 0) synth.unit->setFullState(*state);
        }
    });
    for (int block = 0; block < 200; ++block) ASSERT_EQ(renderer.renderBlock(256), noErr);
    // Setting the flag ends the setter's loop, so the join at the end of scope returns.
    stop = true;
}
