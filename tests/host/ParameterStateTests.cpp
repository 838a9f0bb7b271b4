// Parameter state and presets below the socket: the check of a preset blob,
// the JSON of parameter values, and the engine's two operations on units
// filed directly, including units that throw where the platform's do not.
#include "AUHostEngine.h"
#include "ControlCommands.h"
#include "ControlRequest.h"

#include <Platform/NSData.h>
#include <Platform/NSPropertyListSerialization.h>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

using json = nlohmann::json;

namespace {

// Copies the characters of `text` byte for byte, with no terminator, so the tests can hand raw
// text to the property-list reader or the base64 encoder.
NSData bytesOf(std::string_view text) { return NSData(text.begin(), text.end()); }

// Serializes a property list in the chosen format and base64-encodes it. When serialization fails,
// it records a test failure with the platform's message and returns an empty string, which later
// cases would then treat as an empty blob.
std::string base64Of(const PropertyList& plist, NSPropertyListFormat format) {
    NSErrorPtr error;
    auto data = NSPropertyListSerialization::dataWithPropertyList(plist, format, 0, &error);
    EXPECT_TRUE(data) << (error ? error->localizedDescription : "");
    return data ? base64EncodedStringWithOptions(*data) : std::string();
}

// What the platform's reader says about bytes that are no property list.
std::string readerError(const NSData& bytes) {
    // The read is expected to fail, so the property list it returns is discarded. When no error
    // object is filled in, the result is an empty string.
    NSErrorPtr error;
    EXPECT_FALSE(NSPropertyListSerialization::propertyListWithData(bytes, 0, nullptr, &error));
    return error ? error->localizedDescription : "";
}

// Mixes a string, an integer and a real value, so a round trip has to keep each type. Several
// tests below compare their results against this same dictionary.
const PropertyList::Dictionary kState{{"name", "warm"}, {"version", 1}, {"gain", 0.5}};

}  // namespace

// ---------------------------------------------------------------------------
// The preset blob

TEST(PresetPayload, AcceptedAndRefusedBlobs) {
    const std::string binary = base64Of(kState, NSPropertyListBinaryFormat_v1_0);
    const std::string xml = base64Of(kState, NSPropertyListXMLFormat_v1_0);
    // The old-style text quotes the version, so it reads back as the string "1", not the integer
    // 1. The expected dictionary for this case reflects that.
    const std::string oldStyle = base64EncodedStringWithOptions(bytesOf("{ name = warm; version = \"1\"; }"));
    const NSData garbage = bytesOf("this is no property list {");
    constexpr const char* kMalformed = "Malformed base64 preset payload";
    constexpr const char* kNotDictionary = "Preset payload is not a dictionary plist";

    struct Case {
        const char* name;
        std::string blob;
        // A filled optional means the blob must be accepted with exactly this dictionary. An empty
        // optional means it must be refused, with `refusal` as the message.
        std::optional<PropertyList::Dictionary> state;  // nothing: refused with `refusal`
        std::string refusal;
    };
    const std::vector<Case> cases{
        {"binary", binary, kState, ""},
        {"xml", xml, kState, ""},
        {"old-style text", oldStyle, PropertyList::Dictionary{{"name", "warm"}, {"version", "1"}}, ""},
        {"space inside", binary.substr(0, 8) + " " + binary.substr(8), std::nullopt, kMalformed},
        {"line feed inside", binary.substr(0, 8) + "\n" + binary.substr(8), std::nullopt, kMalformed},
        {"line feed at the end", binary + "\n", std::nullopt, kMalformed},
        {"padding missing", binary.substr(0, binary.size() - 1), std::nullopt, kMalformed},
        {"padding in the middle", "AA==AAAA", std::nullopt, kMalformed},
        {"outside the alphabet", "AAA-", std::nullopt, kMalformed},
        {"array", base64Of(PropertyList::Array{1, 2}, NSPropertyListBinaryFormat_v1_0), std::nullopt, kNotDictionary},
        {"string", base64Of(PropertyList("text"), NSPropertyListXMLFormat_v1_0), std::nullopt, kNotDictionary},
        {"old-style array", base64EncodedStringWithOptions(bytesOf("( a, b )")), std::nullopt, kNotDictionary},
        {"no property list", base64EncodedStringWithOptions(garbage), std::nullopt, readerError(garbage)},
        {"empty", "", std::nullopt, readerError({})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A sentinel value: when a blob is accepted, the refusal text must come back untouched.
        // This shows presetState writes it only when it refuses.
        std::string refusal = "unchanged";
        const auto state = ControlRequest::presetState(c.blob, &refusal);
        EXPECT_EQ(state, c.state);
        EXPECT_EQ(refusal, c.state ? "unchanged" : c.refusal);
    }
    // The reader's own words, not a fallback of ours.
    EXPECT_NE(readerError(garbage), "");
    // Makes the "no property list" case meaningful. If the reader's message were empty or equal to
    // the not-dictionary text, that case could pass without telling the two refusals apart.
    EXPECT_NE(readerError(garbage), kNotDictionary);
}

// ---------------------------------------------------------------------------
// Parameter values as JSON

TEST(ParameterValues, ShortestDigitsAndNullForNonFinite) {
    struct Case {
        float value;
        const char* text;
    };
    const std::vector<Case> cases{
        {0.1f, "0.1"},
        {1.5f, "1.5"},
        {-3.0f, "-3.0"},
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {16777217.0f, "16777216.0"},
        {std::numeric_limits<float>::max(), "3.4028235e+38"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
        {std::numeric_limits<float>::infinity(), "null"},
        {-std::numeric_limits<float>::infinity(), "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ControlCommands::parameterValue(c.value).dump(), c.text);
    }
}

// Whatever a client reads the number as, a double or a float straight from the
// text, it gets the parameter's own 32-bit value back.
TEST(ParameterValues, EveryWrittenValueReadsBackAsTheSameFloat) {
    size_t checked = 0;
    // Stepping by 65521 visits 65552 bit patterns from 0 up to 4294967071. About one in 256 of
    // them has an all-ones exponent and is skipped as non-finite. That leaves roughly 65300
    // checked values, which clears the bound tested at the end.
    for (uint64_t bits = 0; bits <= 0xFFFFFFFFu; bits += 65521) {
        const float value = std::bit_cast<float>(uint32_t(bits));
        if (!std::isfinite(value)) continue;
        const std::string text = ControlCommands::parameterValue(value).dump();
        // Reading the text as a double and then narrowing must give the same float as reading it
        // straight as a float. Shortest digits are only correct if both paths agree.
        ASSERT_EQ(float(std::strtod(text.c_str(), nullptr)), value) << text;
        ASSERT_EQ(std::strtof(text.c_str(), nullptr), value) << text;
        ++checked;
    }
    EXPECT_GT(checked, 60000u);
}

TEST(ParameterValues, ReplyNamesParametersByDecimalAddress) {
    AUHostParameterState state;
    state.componentDescription = "aumu,addr,Test,0000";
    // Addresses are 64-bit, so keys above 32 bits must keep all their digits. For example, 1 << 32
    // is written as "4294967296" and the maximum address as "18446744073709551615".
    state.parameters = {{0, 1.5f},
                        {uint64_t(1) << 32, 2.5f},
                        {std::numeric_limits<uint64_t>::max(), std::numeric_limits<float>::quiet_NaN()}};
    json reply = ControlCommands::parameterStateReply(state);
    // Unset names come out as empty strings. The expected object has no preset_data_b64 member, so
    // an absent blob leaves that key out.
    EXPECT_EQ(reply, json::parse(R"({"status":"ok","component_description":"aumu,addr,Test,0000",
        "display_name":"","manufacturer_name":"",
        "parameters":{"0":1.5,"4294967296":2.5,"18446744073709551615":null}})"));

    state.parameters.clear();
    state.presetDataBase64 = "AAAA";
    reply = ControlCommands::parameterStateReply(state);
    // An empty parameter map is written as an empty object, not null or a missing key.
    EXPECT_EQ(reply["parameters"], json::object());
    EXPECT_EQ(reply["preset_data_b64"], "AAAA");
    // A reply holding a non-finite value is still written.
    state.parameters[1] = std::numeric_limits<float>::infinity();
    // The infinity becomes null through parameterValue, so serializing the reply still succeeds.
    EXPECT_TRUE(ControlRequest::serializeReply(ControlCommands::parameterStateReply(state)));
}

// ---------------------------------------------------------------------------
// The engine's operations on units filed directly

namespace {

// A unit whose names, state and refusals a test sets.
class ScriptedUnit : public AUAudioUnit {
public:
    // By default the unit reports no state and silently takes any state it is given. A test
    // replaces these functions to script other behaviour.
    std::function<std::optional<PropertyList::Dictionary>()> stateSource = [] { return std::nullopt; };
    std::function<void(const PropertyList::Dictionary&)> stateSink = [](const PropertyList::Dictionary&) {};

    AUParameterTreePtr tree;

    AUParameterTreePtr parameterTree() override { return tree; }
    std::optional<PropertyList::Dictionary> fullState() override { return stateSource(); }
    void setFullState(const PropertyList::Dictionary& state) override { stateSink(state); }
};

// Files the unit under `pluginId` and returns it. Because the returned pointer is shared with the
// filed plugin, a test can keep changing the unit's tree, names and state functions after filing.
std::shared_ptr<ScriptedUnit> fileUnit(AUHostEngine& engine, const std::string& pluginId,
                                       AudioComponentDescription description = {kAudioUnitType_MusicDevice,
                                                                                0x74657374, 0x54657374, 0, 0}) {
    NSErrorPtr error;
    auto unit = AUAudioUnit::create<ScriptedUnit>(description, 0, &error);
    EXPECT_TRUE(unit);
    engine.filePlugin(pluginId, LoadedPlugin::create(std::make_shared<AVAudioUnit>(unit, false),
                                                     AVAudioFormat::initStandardFormatWithSampleRate(44100.0, 2), 16));
    return unit;
}

}  // namespace

TEST(ParameterStateEngine, NotLoadedFailsWithItsOwnCode) {
    AUHostEngine engine;
    AUHostParameterState state;
    // With nothing filed, reading the parameter state fails with code 5 and applying a state fails
    // with code 6. Both use the same "Plugin not loaded" text, so only the code tells the two
    // operations apart.
    AUHostResult read = engine.getParameterState("x", &state);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error()->domain, "com.quenmoor.SorvaneAUHost");
    EXPECT_EQ(read.error()->code, 5);
    EXPECT_EQ(read.error()->localizedDescription, "Plugin not loaded");

    AUHostResult applied = engine.applyFullState(kState, "x");
    ASSERT_FALSE(applied.ok());
    EXPECT_EQ(applied.error()->domain, "com.quenmoor.SorvaneAUHost");
    EXPECT_EQ(applied.error()->code, 6);
    EXPECT_EQ(applied.error()->localizedDescription, "Plugin not loaded");
}

TEST(ParameterStateEngine, IdentityWithNameFallbacksAndCommaForm) {
    struct Case {
        std::optional<std::string> unitName, componentName, manufacturer;
        uint32_t flags;
        std::string displayName, manufacturerName, comma;
    };
    // The display name falls back from the unit name to the component name, and then to an empty
    // string. A missing manufacturer gives an empty string. The flags are printed as four
    // uppercase hex digits of their low 16 bits, so 0x10001 becomes 0001.
    const std::vector<Case> cases{
        {"Unit", "Component", "Maker", 0, "Unit", "Maker", "aumu,test,Test,0000"},
        {std::nullopt, "Component", std::nullopt, 0x10001, "Component", "", "aumu,test,Test,0001"},
        {std::nullopt, std::nullopt, std::nullopt, 0xBEEF, "", "", "aumu,test,Test,BEEF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.comma);
        AUHostEngine engine;
        auto unit = fileUnit(engine, "p", {kAudioUnitType_MusicDevice, 0x74657374, 0x54657374, c.flags, 0});
        unit->setNames(c.componentName, c.unitName, c.manufacturer);
        AUHostParameterState state;
        ASSERT_TRUE(engine.getParameterState("p", &state).ok());
        EXPECT_EQ(state.displayName, c.displayName);
        EXPECT_EQ(state.manufacturerName, c.manufacturerName);
        EXPECT_EQ(state.componentDescription, c.comma);
        // The base unit has neither a parameter tree nor a state.
        EXPECT_TRUE(state.parameters.empty());
        EXPECT_EQ(state.presetDataBase64, std::nullopt);
    }
    // A zero byte ends a code's text.
    AUHostEngine engine;
    // Zero bytes inside a four-byte code end its text, so the subtype comes out shortened in the
    // comma form.
    fileUnit(engine, "z", {kAudioUnitType_MusicDevice, 0x7A000000, 0x54657374, 0, 0});
    AUHostParameterState state;
    ASSERT_TRUE(engine.getParameterState("z", &state).ok());
    EXPECT_EQ(state.componentDescription, "aumu,z,Test,0000");
}

TEST(ParameterStateEngine, ParametersByAddressTheLaterOfTwoWins) {
    AUHostEngine engine;
    auto unit = fileUnit(engine, "p");
    const auto parameter = [](AUParameterAddress address, AUValue value) {
        return AUParameterTree::createParameterWithIdentifier("p", "P", address, -10, 10,
                                                              kAudioUnitParameterUnit_Generic, value);
    };
    // A unit's list may even hold an empty slot; it names no parameter.
    unit->tree = AUParameterTree::createTreeWithChildren(
        {parameter(3, 1), parameter(uint64_t(1) << 40, 2), nullptr, parameter(3, -1), parameter(0, 0.5f)});
    AUHostParameterState state;
    ASSERT_TRUE(engine.getParameterState("p", &state).ok());
    EXPECT_EQ(state.parameters,
              (std::map<AUParameterAddress, AUValue>{{0, 0.5f}, {3, -1.0f}, {uint64_t(1) << 40, 2.0f}}));
}

TEST(ParameterStateEngine, BlobIsBase64OfABinaryPropertyList) {
    AUHostEngine engine;
    auto unit = fileUnit(engine, "p");
    unit->stateSource = [] { return kState; };
    AUHostParameterState state;
    ASSERT_TRUE(engine.getParameterState("p", &state).ok());
    ASSERT_TRUE(state.presetDataBase64);
    const auto bytes = initWithBase64EncodedString(*state.presetDataBase64);
    ASSERT_TRUE(bytes);
    ASSERT_GE(bytes->size(), 8u);
    // "bplist00" is the header that begins every binary property list. Checking it shows the blob
    // is in the binary format, whatever format the unit's state came from.
    EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 8), "bplist00");
    std::string refusal;
    // Reading the blob back through presetState must give the unit's dictionary. This ties the
    // read path and the apply path to one format.
    EXPECT_EQ(ControlRequest::presetState(*state.presetDataBase64, &refusal), kState) << refusal;
}

// Units may raise where the platform's own never do: the request still ends
// in a reply, and the exception goes no further than the engine.
TEST(ParameterStateEngine, ExceptionsOfAUnitEndAtTheEngine) {
    AUHostEngine engine;
    auto unit = fileUnit(engine, "p");
    unit->stateSource = []() -> std::optional<PropertyList::Dictionary> {
        throw NSException(NSInternalInconsistencyException, "state is being rebuilt");
    };
    AUHostParameterState state;
    // The stale value shows that getParameterState clears the blob when the state source throws,
    // rather than leaving an earlier value in place. The call as a whole still succeeds.
    state.presetDataBase64 = "stale";
    ASSERT_TRUE(engine.getParameterState("p", &state).ok());
    EXPECT_EQ(state.presetDataBase64, std::nullopt);

    struct Case {
        const char* name;
        std::function<void()> raise;
        std::string message;
    };
    // An exception's reason becomes the message. When the reason is absent or empty, the fallback
    // text is used. Exceptions of other types give their what() text. Every case must fail with
    // code 7.
    const std::vector<Case> cases{
        {"reason", [] { throw NSException(NSInvalidArgumentException, "bad version"); }, "bad version"},
        {"no reason", [] { throw NSException(NSInvalidArgumentException, std::nullopt); }, "AU rejected fullState"},
        {"empty reason", [] { throw NSException(NSInvalidArgumentException, ""); }, "AU rejected fullState"},
        {"other exception", [] { throw std::runtime_error("corrupt chunk"); }, "corrupt chunk"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Capturing the loop variable by reference is fine here, because applyFullState runs
        // within the same iteration.
        unit->stateSink = [&](const PropertyList::Dictionary&) { c.raise(); };
        const AUHostResult applied = engine.applyFullState(kState, "p");
        ASSERT_FALSE(applied.ok());
        EXPECT_EQ(applied.error()->code, 7);
        EXPECT_EQ(applied.error()->localizedDescription, c.message);
        // A refused state leaves the plugin filed.
        EXPECT_TRUE(engine.loadedPluginForId("p"));
    }
}

// Running out of memory stays what it is: the request's "Out of memory".
TEST(ParameterStateEngine, OutOfMemoryWhileTakingAStateIsNotARefusal) {
    // Held by a shared pointer because ControlCommands is built from one. The same engine serves
    // the direct call and the request.
    auto engine = std::make_shared<AUHostEngine>();
    auto unit = fileUnit(*engine, "p");
    unit->stateSink = [](const PropertyList::Dictionary&) { throw std::bad_alloc(); };
    // bad_alloc passes straight out of applyFullState rather than being turned into a code-7
    // refusal. Only the request handler turns it into the "Out of memory" error reply.
    EXPECT_THROW((void)engine->applyFullState(kState, "p"), std::bad_alloc);
    ControlCommands commands(engine);
    EXPECT_EQ(commands
                  .handleRequest({{"cmd", "apply_preset"},
                                  {"id", "p"},
                                  {"preset_data_b64", base64Of(kState, NSPropertyListBinaryFormat_v1_0)}})
                  .body,
              ControlCommands::errorReply("Out of memory"));
}
