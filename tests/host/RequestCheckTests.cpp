// The pure checks behind every request, called directly: envelope, member
// rules, limits, the MIDI account and the escaping of log text.
#include "AUHostLimits.h"
#include "ControlCommands.h"
#include "ControlRequest.h"
#include "HostLog.h"
#include "MidiScheduleLedger.h"

#include <gtest/gtest.h>

#include <limits>

using json = nlohmann::json;

// Each line goes through parseLine first, and only a line that parses reaches envelopeRefusal,
// which gives nothing for a request it would dispatch or else the refusal text; the empty line,
// the bare 42, trailing text and the lone 0xFF byte are all expected to fail the parse itself.
TEST(RequestChecks, Envelope) {
    struct Case {
        std::string line;
        std::optional<std::string> refusal;  // nothing: dispatched
        // When false, the line must fail parseLine and its refusal is never looked at.
        bool parses = true;
    };
    const std::vector<Case> cases{
        {"{\"cmd\":\"x\"}", std::nullopt},
        {"{}", "Missing 'cmd' field"},
        {"{\"cmd\":5}", "Invalid 'cmd' field"},
        {"[1]", "Request must be a JSON object"},
        {"", std::nullopt, false},
        {"42", std::nullopt, false},
        {"{} x", std::nullopt, false},
        {"{\"cmd\":\"\xff\"}", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto parsed = ControlRequest::parseLine(c.line);
        // The assertion ends the case on a parse mismatch, so envelopeRefusal is never called
        // without a parsed value.
        ASSERT_EQ(parsed.has_value(), c.parses);
        if (parsed) {
            EXPECT_EQ(ControlRequest::envelopeRefusal(*parsed), c.refusal);
        }
    }
}

// serializeReply gives an optional string (dereferenced in the out-of-memory test); replies are
// compact and write '/' as "\/".
TEST(RequestChecks, RepliesAreCompactWithEscapedSlashes) {
    EXPECT_EQ(ControlRequest::serializeReply({{"a", "x/y"}}), R"({"a":"x\/y"})");
    // Text that is not UTF-8 is written with replacement characters.
    EXPECT_EQ(ControlRequest::serializeReply({{"a", "\xff"}}), "{\"a\":\"\xEF\xBF\xBD\"}");
}

// byteOf truncates toward zero and then wraps into 0..255: 316 gives 316-256=60, -1 gives 255,
// 10.9 gives 10, -257.7 gives -257+512=255, and 4294967551.0 is 2^32+255, so 255. Infinity,
// strings, null and arrays are refused.
TEST(RequestChecks, ByteFieldsAreTakenModulo256) {
    struct Case {
        json value;
        std::optional<uint8_t> byte;
    };
    const std::vector<Case> cases{
        {0, 0},
        {255, 255},
        {256, 0},
        {316, 60},
        {-1, 255},
        {-256, 0},
        {10.9, 10},
        {-0.5, 0},
        {-257.7, 255},
        {1e19, 0},
        {1.8446744073709552e19, 0},
        {4294967551.0, 255},
        {30000000007.5, 7},
        {json(std::numeric_limits<uint64_t>::max()), 255},
        {json(std::numeric_limits<int64_t>::min()), 0},
        {std::numeric_limits<double>::infinity(), std::nullopt},
        {"60", std::nullopt},
        {nullptr, std::nullopt},
        {json::array(), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ControlRequest::byteOf(c.value), c.byte) << c.value.dump();
    // byteMember applies the same rule to a named member, and an absent member gives nothing.
    EXPECT_EQ(ControlRequest::byteMember({{"note", 316}}, "note"), 60);
    EXPECT_EQ(ControlRequest::byteMember({{"note", 316}}, "velocity"), std::nullopt);
}

// Fractions are truncated toward zero, so -0.5 becomes 0 while -1 and -1.5 are refused; 1e30,
// beyond the range, saturates at the uint64 maximum. Strings, booleans and a missing member give
// nothing.
TEST(RequestChecks, UnsignedMembers) {
    struct Case {
        json value;
        std::optional<uint64_t> number;
    };
    const std::vector<Case> cases{
        {0, 0},
        {10.9, 10},
        {-1, std::nullopt},
        {-0.5, 0},
        {-1.5, std::nullopt},
        {1e30, std::numeric_limits<uint64_t>::max()},
        {json(std::numeric_limits<uint64_t>::max()), std::numeric_limits<uint64_t>::max()},
        {"10", std::nullopt},
        {true, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ControlRequest::unsignedMember({{"frames", c.value}}, "frames"), c.number) << c.value.dump();
    EXPECT_EQ(ControlRequest::unsignedMember(json::object(), "frames"), std::nullopt);
}

// Only the listed members are checked: "other" holds a NUL but is never named. A listed member
// that is absent, or a request that is not an object, gives nothing.
TEST(RequestChecks, NulInNamedStringsIsRefused) {
    const json request = {{"id", "ok"}, {"output", std::string("a\0b", 3)}, {"other", std::string("\0", 1)}};
    EXPECT_EQ(ControlRequest::nulRefusal(request, {"id"}), std::nullopt);
    EXPECT_EQ(ControlRequest::nulRefusal(request, {"id", "output"}), "'output' must not contain NUL characters");
    EXPECT_EQ(ControlRequest::nulRefusal(request, {"missing"}), std::nullopt);
    EXPECT_EQ(ControlRequest::nulRefusal(json::array(), {"id"}), std::nullopt);
}

// midiEvents gives one entry per element, in input order, and each entry's kind classifies it.
// Event 0 keeps its sample time as a double, status 400 wraps to 144 (0x90), and data2 -129 wraps
// to 127. A bare number is NotAnObject. A missing data2 and a string sample_time are both
// MissingFields.
TEST(RequestChecks, MidiEventsAreReadInOrder) {
    const json events = json::array({
        {{"sample_time", 10.9}, {"status", 400}, {"data1", 1}, {"data2", -129}},
        5,
        {{"sample_time", 1}, {"status", 144}, {"data1", 1}},
        {{"sample_time", "1"}, {"status", 144}, {"data1", 1}, {"data2", 1}},
        {{"sample_time", 1}, {"status", 144}, {"data1", 214}, {"data2", 1}},
        {{"sample_time", 1}, {"status", 64}, {"data1", 214}, {"data2", 1}},
    });
    const auto parsed = ControlRequest::midiEvents(events);
    ASSERT_EQ(parsed.size(), 6u);
    EXPECT_EQ(parsed[0].kind, AUHostMidiEvent::Event);
    EXPECT_EQ(parsed[0].sampleTime, 10.9);
    EXPECT_EQ(parsed[0].status, 0x90);
    EXPECT_EQ(parsed[0].data2, 127);
    EXPECT_EQ(parsed[1].kind, AUHostMidiEvent::NotAnObject);
    EXPECT_EQ(parsed[2].kind, AUHostMidiEvent::MissingFields);
    EXPECT_EQ(parsed[3].kind, AUHostMidiEvent::MissingFields);
    EXPECT_EQ(parsed[4].kind, AUHostMidiEvent::InvalidByte);
    EXPECT_EQ(parsed[4].refusal, "events[4]: 'data1' must be a MIDI data byte (0 to 127), not 214");
    // The status is looked at first.
    EXPECT_EQ(parsed[5].refusal, "events[5]: 'status' must be a MIDI status byte (128 to 255), not 64");
}

// Data bytes have 7 bits and status bytes the top bit set, after the byte
// rule: 316 is sent as 60, 456 would be 200.
TEST(RequestChecks, MidiBytesOutsideTheirRangeAreRefused) {
    // The refusal quotes the value as the request wrote it (200.9, 1e+19), not the byte it wraps
    // to.
    struct Case {
        json value;
        std::optional<std::string> asData, asStatus;  // the refusal, without "'x' must be ..."
    };
    // After wrapping, 316 becomes 60, a valid data byte, so only the status check refuses it. 456
    // becomes 200, a status byte, and 1e19 becomes 0.
    const std::vector<Case> cases{
        {0, std::nullopt, "0"},
        {127, std::nullopt, "127"},
        {128, "128", std::nullopt},
        {255, "255", std::nullopt},
        {200.9, "200.9", std::nullopt},
        {316, std::nullopt, "316"},
        {456, "456", std::nullopt},
        {400, "400", std::nullopt},
        {-1, "-1", std::nullopt},
        {-129, std::nullopt, "-129"},
        {1e19, std::nullopt, "1e+19"},
        {json(std::numeric_limits<uint64_t>::max()), "18446744073709551615", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        const json object = {{"b", c.value}};
        EXPECT_EQ(ControlRequest::dataByteRefusal(object, "b"),
                  c.asData ? std::optional("'b' must be a MIDI data byte (0 to 127), not " + *c.asData) : std::nullopt);
        EXPECT_EQ(ControlRequest::statusByteRefusal(object, "b"),
                  c.asStatus ? std::optional("'b' must be a MIDI status byte (128 to 255), not " + *c.asStatus)
                             : std::nullopt);
    }
    // Absent or no number: the command reports it as missing instead.
    for (const json& object : {json::object(), json({{"b", "200"}}), json({{"b", nullptr}})}) {
        EXPECT_EQ(ControlRequest::dataByteRefusal(object, "b"), std::nullopt);
        EXPECT_EQ(ControlRequest::statusByteRefusal(object, "b"), std::nullopt);
    }
}

// The prepared out-of-memory line must match what the normal error path would write, including the
// line feed that ends each reply.
TEST(RequestChecks, TheOutOfMemoryLineIsTheErrorReplyWrittenAsEveryReply) {
    EXPECT_EQ(ControlRequest::outOfMemoryReplyLine(),
              *ControlRequest::serializeReply(ControlCommands::errorReply("Out of memory")) + "\n");
}

// The table order is checked exactly. Only "shutdown" may carry AfterReply::StopHost, which stops
// the host once its reply is sent.
TEST(RequestChecks, CommandTableHasEveryCommandOnceWithShutdownLast) {
    std::vector<std::string> names;
    for (const auto& command : ControlCommands::commands()) names.push_back(command.name);
    EXPECT_EQ(names, (std::vector<std::string>{"list_plugins", "load", "render", "midi", "start_stream",
                                               "schedule_midi", "render_stream", "stop_stream", "get_parameters",
                                               "window_server", "show_ui", "hide_ui", "apply_preset", "unload",
                                               "shutdown"}));
    for (const auto& command : ControlCommands::commands())
        EXPECT_EQ(command.after == ControlCommands::AfterReply::StopHost, std::string(command.name) == "shutdown");
}

// maxRenderDurationMs is the longest note whose frames plus the 22050-frame tail still fit
// maxRenderFrames; one more millisecond would not fit.
TEST(Limits, LongestRenderFitsOneWAVFile) {
    AUHostLimits limits;
    EXPECT_EQ(AUHostLimits::kWAVFileFrameLimit, 1073741814u);
    EXPECT_EQ(limits.maxRenderDurationMs(), 24347386u);
    EXPECT_LE(AUHostLimits::noteFramesForDuration(24347386) + 22050, limits.maxRenderFrames);
    EXPECT_GT(AUHostLimits::noteFramesForDuration(24347387) + 22050, limits.maxRenderFrames);
    // The WAV file of the longest render: 44 header bytes and 4 per frame.
    EXPECT_LE(44 + 4 * limits.maxRenderFrames - 8, 0xFFFFFFFFu);
    EXPECT_GT(44 + 4 * (limits.maxRenderFrames + 1) - 8, 0xFFFFFFFFu);

    // 441 note frames plus the tail allow exactly 10 ms. A huge duration saturates at 2^62 frames
    // instead of overflowing.
    limits.maxRenderFrames = 22050 + 441;
    EXPECT_EQ(limits.maxRenderDurationMs(), 10u);
    EXPECT_EQ(AUHostLimits::noteFramesForDuration(std::numeric_limits<uint64_t>::max()), uint64_t(1) << 62);
}

// Both the immediate event and the timed ones count as waiting. A block starting at s with n
// frames releases every event before s+n, including the negative time.
TEST(MidiLedger, EventsLeaveWhenABlockEndsAfterTheirTime) {
    MidiScheduleLedger ledger(8);
    ledger.addImmediate();
    ledger.add(100);
    ledger.add(511);
    ledger.add(512);
    ledger.add(-5);
    EXPECT_EQ(ledger.waiting(), 5u);
    // The block covers times 0 to 511, so 100, 511, -5 and the immediate event leave; 512 stays
    // until the block 512+1 ends at 513.
    ledger.blockRendered(0, 512);
    EXPECT_EQ(ledger.waiting(), 1u) << "only the event at 512 waits";
    ledger.blockRendered(512, 1);
    EXPECT_EQ(ledger.waiting(), 0u);
    // The end of a block at the end of time does not wrap around to let
    // everything go.
    ledger.add(std::numeric_limits<int64_t>::max());
    // (max-1)+512 would overflow int64. The ledger must not wrap that end to a negative number, so
    // the event at max keeps waiting.
    ledger.blockRendered(std::numeric_limits<int64_t>::max() - 1, 512);
    EXPECT_EQ(ledger.waiting(), 1u);
}

// Printable text and UTF-8 pass unchanged. Line feed, carriage return and tab get their
// two-character escapes, and other bytes below 0x20 or 0x7F become \x with two uppercase hex
// digits.
TEST(HostLog, ControlCharactersAreEscaped) {
    EXPECT_EQ(escapeControlCharacters("plain /path é"), "plain /path é");
    EXPECT_EQ(escapeControlCharacters("a\nb\rc\td"), "a\\nb\\rc\\td");
    EXPECT_EQ(escapeControlCharacters(std::string("\0\x1b\x7f", 3)), "\\x00\\x1B\\x7F");
}
