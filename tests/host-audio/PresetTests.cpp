// "get_parameters" and "apply_preset" through the real host: a state carried
// into a fresh instance renders the same audio, every member and fallback of
// the parameter state, and every reply of "apply_preset".
#include "AudioTestSupport.h"

#include <Platform/NSData.h>
#include <Platform/NSPropertyListSerialization.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <ostream>

namespace hostaudio {
namespace {

json getParameters(const std::string& pluginId) { return {{"cmd", "get_parameters"}, {"id", pluginId}}; }
json applyPreset(const std::string& pluginId, const std::string& blob) {
    return {{"cmd", "apply_preset"}, {"id", pluginId}, {"preset_data_b64", blob}};
}
json render(const std::string& pluginId, const std::string& output) {
    return {{"cmd", "render"}, {"id", pluginId},         {"note", 60},
            {"velocity", 100}, {"duration_ms", 400}, {"output", output}};
}
json error(const std::string& message) { return {{"status", "error"}, {"message", message}}; }
const json kOk = {{"status", "ok"}};

std::string base64Of(const PropertyList& plist, NSPropertyListFormat format = NSPropertyListBinaryFormat_v1_0) {
    NSErrorPtr error;
    auto data = NSPropertyListSerialization::dataWithPropertyList(plist, format, 0, &error);
    EXPECT_TRUE(data) << (error ? error->localizedDescription : "");
    return data ? base64EncodedStringWithOptions(*data) : std::string();
}
std::string base64OfText(std::string_view text) {
    return base64EncodedStringWithOptions(NSData(text.begin(), text.end()));
}

// The dictionary a blob of "get_parameters" holds; it must be a binary property list.
PropertyList::Dictionary stateOf(const json& reply) {
    if (!reply.contains("preset_data_b64")) {
        ADD_FAILURE() << "no blob in " << reply;
        return {};
    }
    const auto bytes = initWithBase64EncodedString(reply["preset_data_b64"].get<std::string>());
    EXPECT_TRUE(bytes);
    if (!bytes) return {};
    EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + std::min<size_t>(8, bytes->size())), "bplist00");
    NSErrorPtr error;
    auto plist = NSPropertyListSerialization::propertyListWithData(*bytes, 0, nullptr, &error);
    EXPECT_TRUE(plist && plist->dictionary()) << (error ? error->localizedDescription : "");
    return plist && plist->dictionary() ? *plist->dictionary() : PropertyList::Dictionary{};
}

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---------------------------------------------------------------------------
// The built-in instrument: a state carried into a fresh instance

// Program 48 (strings) on channel 0, scheduled on a stream and rendered
// there, and parameters away from their defaults: the state of one instance,
// restored into a fresh one, gives the same reply and the same audio, byte
// for byte, and audio unlike an instance left at its defaults.
TEST(Presets, FreshInstanceWithTheStateRendersTheSameAudio) {
    HostSession session;
    session.load(kDLSSynth, "configured");
    ASSERT_EQ(session.request(
                  {{"cmd", "start_stream"}, {"id", "configured"}, {"ring_path", session.file("ring")}, {"frames", 1024}}),
              json({{"status", "ok"}, {"id", "configured"}}));
    const json programChange = {{"sample_time", 100}, {"status", 0xC0}, {"data1", 48}, {"data2", 0}};
    ASSERT_EQ(session.request({{"cmd", "schedule_midi"}, {"id", "configured"}, {"events", json::array({programChange})}}),
              json({{"status", "ok"}, {"scheduled", 1}}));
    ASSERT_EQ(session.request({{"cmd", "render_stream"}, {"id", "configured"}, {"frames", 512}})["frames"], 512);
    ASSERT_EQ(session.request({{"cmd", "stop_stream"}, {"id", "configured"}}), kOk);

    // Parameters are set the way an application restores them: through a state.
    PropertyList::Dictionary state = stateOf(session.request(getParameters("configured")));
    ASSERT_TRUE(state.contains("channels") && state["channels"].array());
    EXPECT_EQ(*state["channels"].array()->at(0).dictionary()->at("program").integer(), 48);
    state["parameters"] = PropertyList::Dictionary{{"volume", -6.0},      {"tuning", 37.5}, {"attack", 100.0},
                                                   {"release", 300.0},   {"brightness", 250.0}, {"bendRange", 2.0}};
    ASSERT_EQ(session.request(applyPreset("configured", base64Of(state))), kOk);

    const json configured = session.request(getParameters("configured"));
    EXPECT_EQ(configured["status"], "ok");
    EXPECT_EQ(configured["component_description"], "aumu,dls ,appl,0000");
    EXPECT_EQ(configured["display_name"], "DLSMusicDevice");
    EXPECT_EQ(configured["manufacturer_name"], "Apple");
    EXPECT_EQ(configured["parameters"], json::parse(R"({"0":-6,"1":37.5,"2":100,"3":300,"4":250,"5":2})"));
    EXPECT_EQ(stateOf(configured), state);

    session.load(kDLSSynth, "fresh");
    session.load(kDLSSynth, "default");
    EXPECT_NE(session.request(getParameters("fresh")), configured);
    ASSERT_EQ(session.request(applyPreset("fresh", configured["preset_data_b64"])), kOk);
    EXPECT_EQ(session.request(getParameters("fresh")), configured);

    for (const char* id : {"configured", "fresh", "default"})
        ASSERT_EQ(session.request(render(id, session.file(std::string(id) + ".wav")))["frames"], 17640 + 22050) << id;
    const std::string restored = fileBytes(session.file("fresh.wav"));
    const std::string original = fileBytes(session.file("configured.wav"));
    const auto firstDifference = std::mismatch(restored.begin(), restored.end(), original.begin(), original.end());
    EXPECT_TRUE(restored == original) << "the files first differ at byte " << firstDifference.first - restored.begin()
                                      << " of " << restored.size();
    EXPECT_FALSE(restored == fileBytes(session.file("default.wav")));
    const auto wav = readWav(session.file("fresh.wav"));
    ASSERT_TRUE(wav);
    EXPECT_GT(wav->peak(0, wav->frames), 1000) << "the note must sound";
}

// ---------------------------------------------------------------------------
// Members of the parameter state, unit by unit

struct StateCase {
    const char* name;
    const char* identifier;
    json expected;                                     // the reply without its blob
    std::optional<PropertyList::Dictionary> state;     // the blob's dictionary; nothing: no blob
};

void PrintTo(const StateCase& c, std::ostream* out) { *out << c.name; }

class ParameterState : public ::testing::TestWithParam<StateCase> {};

TEST_P(ParameterState, MembersOfTheReply) {
    const StateCase& c = GetParam();
    HostSession session(true);
    session.load(c.identifier, "p");
    json reply = session.request(getParameters("p"));
    EXPECT_EQ(reply.contains("preset_data_b64"), c.state.has_value()) << reply;
    if (c.state) {
        EXPECT_EQ(stateOf(reply), *c.state);
    }
    reply.erase("preset_data_b64");
    EXPECT_EQ(reply, c.expected);
}

json stateReply(const char* comma, const char* name, const char* manufacturer, const char* parameters) {
    return {{"status", "ok"},
            {"component_description", comma},
            {"display_name", name},
            {"manufacturer_name", manufacturer},
            {"parameters", json::parse(parameters)}};
}
PropertyList::Dictionary initialState(const char* identifier) {
    return {{"identifier", identifier}, {"version", 1}};
}

INSTANTIATE_TEST_SUITE_P(
    Units, ParameterState,
    ::testing::Values(
        StateCase{"Recording", "aumu/rec /Test",
                  stateReply("aumu,rec ,Test,0000", "RecordingUnit", "Sorvane Tests", R"({"0":0.5,"1":0})"),
                  initialState("aumu/rec /Test")},
        StateCase{"NoParameterTree", "aumu/nopa/Test",
                  stateReply("aumu,nopa,Test,0000", "NoParameterUnit", "Sorvane Tests", "{}"),
                  initialState("aumu/nopa/Test")},
        StateCase{"NoFullState", "aumu/nost/Test",
                  stateReply("aumu,nost,Test,0000", "NoStateUnit", "Sorvane Tests", R"({"0":0.5,"1":0})"),
                  std::nullopt},
        // Addresses in decimal, 2^32 as it is, the later of two parameters at 7.
        StateCase{"Addresses", "aumu/addr/Test",
                  stateReply("aumu,addr,Test,0000", "AddressUnit", "Sorvane Tests",
                             R"({"0":1.5,"4294967296":2.5,"7":4,"18446744073709551615":5})"),
                  initialState("aumu/addr/Test")},
        // JSON has no number for NaN or infinity: those are null, the rest stays.
        StateCase{"NonFiniteValues", "aumu/nanv/Test",
                  stateReply("aumu,nanv,Test,0000", "NonFiniteUnit", "Sorvane Tests",
                             R"({"0":null,"1":null,"2":null,"3":0.25})"),
                  initialState("aumu/nanv/Test")},
        StateCase{"NoNames", "aumu/anon/Test", stateReply("aumu,anon,Test,0000", "", "", R"({"0":0.5,"1":0})"),
                  initialState("aumu/anon/Test")}),
    [](const auto& info) { return std::string(info.param.name); });

// The reply with non-finite values is written whole, on one line, and the
// connection goes on.
TEST(Presets, NonFiniteValuesAreWrittenAsNull) {
    HostSession session(true);
    session.load("aumu/nanv/Test", "nan");
    ASSERT_TRUE(session.client->send(getParameters("nan").dump() + "\n"));
    const auto line = session.client->readLine();
    ASSERT_TRUE(line);
    EXPECT_NE(line->find(R"("parameters":{"0":null,"1":null,"2":null,"3":0.25})"), std::string::npos) << *line;
    EXPECT_EQ(session.request({{"cmd", "unload"}, {"id", "nan"}}), kOk);
}

// A state that cannot be written leaves the blob out, with a log line; the
// reply is still "ok".
TEST(Presets, UnserialisableStateIsLoggedAndLeftOut) {
    HostSession session(true);
    session.load("aumu/unsr/Test", "u");
    const json reply = session.request(getParameters("u"));
    EXPECT_EQ(reply, stateReply("aumu,unsr,Test,0000", "UnserialisableState", "Sorvane Tests", R"({"0":0.5,"1":0})"));
    EXPECT_EQ(session.finalCount("[SorvaneAUHost] Could not serialise fullState: Error Domain=NSCocoaErrorDomain "
                                 "Code=3851 \"Cannot write the property list: property lists cannot hold objects "
                                 "of class 'NSURL'\""),
              1u);
}

TEST(Presets, GetParametersFailures) {
    HostSession session(true);
    session.load(kRecordingUnit, "rec");
    for (const json& request : {json{{"cmd", "get_parameters"}}, json{{"cmd", "get_parameters"}, {"id", 5}}})
        EXPECT_EQ(session.request(request), error("Missing 'id'")) << request;
    EXPECT_EQ(session.request(getParameters("other")), error("Plugin not loaded"));
    EXPECT_EQ(session.request(getParameters("REC")), error("Plugin not loaded"));
    ASSERT_EQ(session.request({{"cmd", "unload"}, {"id", "rec"}}), kOk);
    EXPECT_EQ(session.request(getParameters("rec")), error("Plugin not loaded"));
    // A failed "get_parameters" is not logged.
    EXPECT_EQ(session.finalCount("Plugin not loaded"), 0u);
}

// ---------------------------------------------------------------------------
// "apply_preset"

TEST(Presets, ApplyPresetReplies) {
    HostSession session(true);
    session.load(kRecordingUnit, "rec");
    session.load("aumu/rjrs/Test", "reason");
    session.load("aumu/rjnr/Test", "noreason");

    const PropertyList::Dictionary binaryState{{"identifier", "binary"}, {"version", 2}, {"gain", 0.75}};
    const std::string binary = base64Of(binaryState);
    // What the platform's reader says of bytes that are no property list.
    const std::string notPlist = "no property list here {";
    NSErrorPtr readerError;
    ASSERT_FALSE(NSPropertyListSerialization::propertyListWithData(NSData(notPlist.begin(), notPlist.end()), 0,
                                                                   nullptr, &readerError));
    ASSERT_TRUE(readerError && !readerError->localizedDescription.empty());

    struct Case {
        const char* name;
        json request;
        json reply;
    };
    const std::vector<Case> cases{
        {"no id", {{"cmd", "apply_preset"}, {"preset_data_b64", binary}}, error("Missing 'id' or 'preset_data_b64'")},
        {"no blob", {{"cmd", "apply_preset"}, {"id", "rec"}}, error("Missing 'id' or 'preset_data_b64'")},
        {"blob not a string", {{"cmd", "apply_preset"}, {"id", "rec"}, {"preset_data_b64", 5}},
         error("Missing 'id' or 'preset_data_b64'")},
        {"space", applyPreset("rec", binary.substr(0, 12) + " " + binary.substr(12)),
         error("Malformed base64 preset payload")},
        {"line feed", applyPreset("rec", binary.substr(0, 12) + "\n" + binary.substr(12)),
         error("Malformed base64 preset payload")},
        {"bad padding", applyPreset("rec", binary + "="), error("Malformed base64 preset payload")},
        {"no property list", applyPreset("rec", base64OfText(notPlist)), error(readerError->localizedDescription)},
        {"array", applyPreset("rec", base64Of(PropertyList::Array{"a", 1})),
         error("Preset payload is not a dictionary plist")},
        {"old-style array", applyPreset("rec", base64OfText("( a, b )")),
         error("Preset payload is not a dictionary plist")},
        {"not loaded", applyPreset("other", binary), error("Plugin not loaded")},
        // The blob is checked before the plugin is looked up.
        {"not loaded, bad blob", applyPreset("other", "A A="), error("Malformed base64 preset payload")},
        {"rejected with a reason", applyPreset("reason", binary), error("Test unit rejects every state")},
        {"rejected without a reason", applyPreset("noreason", binary), error("AU rejected fullState")},
        {"binary", applyPreset("rec", binary), kOk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(session.request(c.request), c.reply);
    }
    // Only the accepted state reached the unit; the refusing units took theirs
    // and raised, and stay loaded.
    EXPECT_EQ(session.records("fullstate "),
              std::vector<std::string>({"fullstate 3 0", "fullstate 3 0", "fullstate 3 1"}));
    EXPECT_EQ(stateOf(session.request(getParameters("rec"))), binaryState);
    for (const char* id : {"reason", "noreason"})
        EXPECT_EQ(session.request(getParameters(id))["status"], "ok") << id;
    // Nothing of this is logged.
    EXPECT_EQ(session.finalCount("rejects"), 0u);
    EXPECT_EQ(session.finalCount("fullState"), 0u);
    EXPECT_EQ(session.finalCount("preset"), 0u);
}

// XML and the older text format are read like the binary format; what the
// unit keeps comes back as a binary property list.
TEST(Presets, XMLAndOldStyleTextStatesAreAccepted) {
    HostSession session(true);
    session.load(kRecordingUnit, "rec");
    const PropertyList::Dictionary xmlState{{"identifier", "xml"},
                                            {"version", 3},
                                            {"data", NSData{0, 1, 2, 255}},
                                            {"list", PropertyList::Array{"a", true}}};
    ASSERT_EQ(session.request(applyPreset("rec", base64Of(xmlState, NSPropertyListXMLFormat_v1_0))), kOk);
    EXPECT_EQ(stateOf(session.request(getParameters("rec"))), xmlState);

    const std::string text = "// saved by hand\n{ identifier = \"old style\"; version = 4; data = <00ff 10>; "
                             "list = ( a, \"b c\" ); nested = { x = y; }; }";
    ASSERT_EQ(session.request(applyPreset("rec", base64OfText(text))), kOk);
    const PropertyList::Dictionary textState{{"identifier", "old style"},
                                             {"version", "4"},
                                             {"data", NSData{0x00, 0xFF, 0x10}},
                                             {"list", PropertyList::Array{"a", "b c"}},
                                             {"nested", PropertyList::Dictionary{{"x", "y"}}}};
    EXPECT_EQ(stateOf(session.request(getParameters("rec"))), textState);
}

// An XML <integer> holds a 64-bit magnitude and a sign: values from -2^63 to
// 2^64 - 1 are read, anything beyond is refused naming the value (instead of
// being read as another number: -(2^64 - 1) came out as 1), and the unit
// keeps the state it had.
TEST(Presets, XMLIntegersOutOfRangeAreRefusedNamingTheValue) {
    HostSession session(true);
    session.load(kRecordingUnit, "rec");
    const PropertyList::Dictionary kept{{"identifier", "kept"}};
    ASSERT_EQ(session.request(applyPreset("rec", base64Of(kept))), kOk);
    const auto xmlWithInteger = [](const std::string& text) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>identifier</key>"
               "<string>x</string><key>n</key><array><integer>1</integer><integer>" +
               text + "</integer></array></dict></plist>";
    };
    struct Case {
        std::string text;
        std::optional<int64_t> read;  // nothing: refused
    };
    const std::vector<Case> cases{
        {"-18446744073709551615", std::nullopt},
        {"-18446744073709551616", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999999999", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"\n  -9223372036854775809 ", std::nullopt},
        {"0x10000000000000000", std::nullopt},
        {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
        {"9223372036854775807", std::numeric_limits<int64_t>::max()},
        {"18446744073709551615", -1},
        {"-1", -1},
        {"0", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const json reply = session.request(applyPreset("rec", base64OfText(xmlWithInteger(c.text))));
        const PropertyList::Dictionary state = stateOf(session.request(getParameters("rec")));
        if (!c.read) {
            // Named without the white space around it.
            const size_t first = c.text.find_first_not_of(" \n"), last = c.text.find_last_not_of(" \n");
            EXPECT_EQ(reply, error("Cannot read the property list: the integer " +
                                   c.text.substr(first, last + 1 - first) +
                                   " is out of range (-9223372036854775808 to 18446744073709551615)"));
            EXPECT_EQ(state, kept);
            continue;
        }
        ASSERT_EQ(reply, kOk);
        const PropertyList::Array* numbers = state.at("n").array();
        ASSERT_TRUE(numbers && numbers->size() == 2);
        ASSERT_TRUE((*numbers)[1].integer());
        EXPECT_EQ(*(*numbers)[1].integer(), *c.read);
        ASSERT_EQ(session.request(applyPreset("rec", base64Of(kept))), kOk);
    }
}

// The built-in instrument refuses a state it cannot use with its reason and
// keeps the one it had.
TEST(Presets, BuiltInInstrumentRefusesAForeignStateAndKeepsItsOwn) {
    HostSession session;
    session.load(kDLSSynth, "dls");
    const json before = session.request(getParameters("dls"));
    for (const PropertyList::Dictionary& foreign :
         {PropertyList::Dictionary{{"version", 2}}, PropertyList::Dictionary{{"identifier", "aumu/rec /Test"}}}) {
        const json reply = session.request(applyPreset("dls", base64Of(foreign)));
        EXPECT_EQ(reply["status"], "error") << reply;
        EXPECT_NE(reply.value("message", ""), "") << reply;
        EXPECT_NE(reply.value("message", ""), "AU rejected fullState") << reply;
    }
    EXPECT_EQ(session.request(applyPreset("dls", base64Of(PropertyList::Dictionary{{"version", 2}}))),
              error("Unsupported state version 2"));
    EXPECT_EQ(session.request(getParameters("dls")), before);
}

// A state of a megabyte (a sample bank, say) travels in one request line and
// one reply line, each many reads and writes long.
TEST(Presets, LargeStateTravelsBothWays) {
    HostSession session(true);
    session.load(kRecordingUnit, "rec");
    NSData samples(1 << 20);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = uint8_t(i * 7 + (i >> 11));
    const PropertyList::Dictionary large{{"identifier", "large"}, {"samples", samples}};
    const std::string blob = base64Of(large);
    ASSERT_GT(blob.size(), 20u * 65535);
    ASSERT_EQ(session.request(applyPreset("rec", blob)), kOk);
    const json reply = session.request(getParameters("rec"));
    EXPECT_EQ(reply.value("preset_data_b64", ""), blob);
}

}  // namespace
}  // namespace hostaudio
