// Requests that ask for more than a file, a ring or a unit's MIDI schedule
// can hold are refused before anything is written, and every byte field
// follows the one rule of cutting to 8 bits. Through the real binary.
#include "AudioTestSupport.h"

#include <algorithm>
#include <cmath>
#include <fstream>

namespace hostaudio {
namespace {

json error(const std::string& message) { return {{"status", "error"}, {"message", message}}; }
json render(const std::string& pluginId, const json& durationMs, const std::string& output, const json& note = 60,
            const json& velocity = 100) {
    return {{"cmd", "render"}, {"id", pluginId}, {"note", note}, {"velocity", velocity},
            {"duration_ms", durationMs}, {"output", output}};
}
json startStream(const std::string& pluginId, const std::string& ring, const json& frames) {
    return {{"cmd", "start_stream"}, {"id", pluginId}, {"ring_path", ring}, {"frames", frames}};
}
json renderStream(const std::string& pluginId, const json& frames) {
    return {{"cmd", "render_stream"}, {"id", pluginId}, {"frames", frames}};
}
json event(const json& sampleTime, const json& status, const json& data1, const json& data2) {
    return {{"sample_time", sampleTime}, {"status", status}, {"data1", data1}, {"data2", data2}};
}
json schedule(const std::string& pluginId, const json& events) {
    return {{"cmd", "schedule_midi"}, {"id", pluginId}, {"events", events}};
}

// The most a 16-bit stereo WAV file holds, and so the most frames one
// request renders: 2^32 - 1 bytes less the 36 header bytes after the RIFF
// size, 4 bytes a frame.
constexpr int64_t kMostFrames = 1073741814;
// The longest note whose frames (trunc(ms x 44.1)) and 22050-frame tail fit.
constexpr int64_t kLongestNoteMs = 24347386;
static_assert(int64_t(kLongestNoteMs * 44.1) + 22050 <= kMostFrames);
static_assert(int64_t((kLongestNoteMs + 1) * 44.1) + 22050 > kMostFrames);

// A duration whose file the WAV format cannot describe is refused before any
// file is created: the render would otherwise write without end.
TEST(RequestBounds, RenderDurationBeyondTheWAVFormatIsRefused) {
    HostSession session;
    session.load(kDLSSynth, "synth");
    // Where a regression would write: a small file system when there is one.
    hosttest::SmallFileSystem small(1 << 20);
    const std::string output = (small.path().empty() ? session.file("") : small.path() + "/") + "long.wav";
    const json tooLong = error("Duration too long: at most 24347386 ms, so that the note and its release tail fit "
                               "one WAV file");
    for (const json& durationMs : {json(kLongestNoteMs + 1), json(1e30), json(1.8e19), json(9223372036854775808ull),
                                   json(18446744073709551615ull), json(1e15)}) {
        EXPECT_EQ(session.request(render("synth", durationMs, output)), tooLong) << durationMs;
        EXPECT_FALSE(fileExists(output));
    }
    EXPECT_EQ(session.request(render("synth", 0, output))["frames"], 22050) << "the plugin renders on";
    EXPECT_EQ(session.finalCount("[SorvaneAUHost] Rendered"), 1u);
}

TEST(RequestBounds, StreamRequestsBeyondTheLimitsAreRefused) {
    HostSession session;
    session.load(kDLSSynth, "synth");
    const std::string ring = session.file("ring");
    for (const json& frames : {json(4294967297ull), json(1e30), json(18446744073709551615ull)}) {
        EXPECT_EQ(session.request(startStream("synth", ring, frames)),
                  error("Ring too large: at most 4294967296 frames"))
            << frames;
        EXPECT_FALSE(fileExists(ring));
    }
    ASSERT_EQ(session.request(startStream("synth", ring, 1024)), json({{"status", "ok"}, {"id", "synth"}}));
    for (const json& frames : {json(kMostFrames + 1), json(1e30), json(18446744073709551615ull)})
        EXPECT_EQ(session.request(renderStream("synth", frames)),
                  error("Too many frames: at most 1073741814 per request"))
            << frames;
    EXPECT_EQ(session.request(renderStream("synth", 1000)), json({{"status", "ok"}, {"id", "synth"}, {"frames", 1000}}));
}

// A file that cannot hold one frame (two floats) is refused: the stream would
// report every frame as written while nothing reached it. The file stays as
// the application made it.
TEST(RequestBounds, RingFileThatCannotHoldOneFrameIsRefused) {
    HostSession session;
    session.load(kDLSSynth, "synth");
    for (size_t bytes : {1u, 3u, 4u, 7u}) {
        const std::string ring = session.file("tiny" + std::to_string(bytes));
        writeFile(ring, bytes, '\x11');
        EXPECT_EQ(session.request(startStream("synth", ring, 1024)),
                  error("Ring at " + ring + " is too small: " + std::to_string(bytes) +
                        " bytes cannot hold one frame (8 bytes)"));
        EXPECT_EQ(session.request(renderStream("synth", 512)), error("No active stream for plugin"));
        auto contents = readRing(ring);
        ASSERT_TRUE(contents);
        EXPECT_EQ(contents->bytes, bytes);
    }
    const std::string eight = session.file("eight");
    writeFile(eight, 8);
    EXPECT_EQ(session.request(startStream("synth", eight, 1024)), json({{"status", "ok"}, {"id", "synth"}}));
    EXPECT_EQ(session.request(renderStream("synth", 3))["frames"], 3);
}

// 100,000 events in one request: the ones that fit the room clients have in
// the unit's MIDI schedule are scheduled, the reply says how many, and the
// unit receives exactly those.
TEST(RequestBounds, MidiEventsBeyondTheScheduleAreRefusedNotDropped) {
    HostSession session(true);
    session.load(kRecordingUnit, "rec");
    ASSERT_EQ(session.request(startStream("rec", session.file("ring"), 4096))["status"], "ok");
    json events = json::array();
    for (int i = 0; i < 100000; ++i) events.push_back(event(i % 2000, 0x90, i % 128, 1));
    EXPECT_EQ(session.request(schedule("rec", events)),
              error("MIDI schedule full: 2040 of 100000 events scheduled; at most 2040 may wait for the plugin to "
                    "render them"));
    ASSERT_EQ(session.request(renderStream("rec", 4096))["frames"], 4096);
    EXPECT_EQ(session.records("midi ").size(), 2040u);
    // Rendered, they make room again.
    EXPECT_EQ(session.request(schedule("rec", json::array({event(5000, 0x80, 1, 0)}))),
              json({{"status", "ok"}, {"scheduled", 1}}));
}

// Events far in the future fill the room clients have; the host's own
// note-on and note-off still reach the unit, so a render is never silently
// silent, and a live note that finds no room is refused.
TEST(RequestBounds, ClientEventsNeverCrowdOutTheHostsOwnMessages) {
    HostSession session(true);
    session.load(kRecordingUnit, "rec");
    json events = json::array();
    for (int i = 0; i < 4096; ++i) events.push_back(event(1e9, 0xB0, 7, 100));
    EXPECT_EQ(session.request(schedule("rec", events))["message"],
              "MIDI schedule full: 2040 of 4096 events scheduled; at most 2040 may wait for the plugin to render "
              "them");
    EXPECT_EQ(session.request({{"cmd", "midi"}, {"id", "rec"}, {"type", "note_on"}, {"note", 61}}),
              error("MIDI schedule full: 2040 events are waiting for the plugin to render them"));

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const uint64_t start = 22050 * round;
        ASSERT_EQ(session.request(render("rec", 0, session.file("n.wav")))["frames"], 22050);
        const std::string at = std::to_string(start) + " " + std::to_string(start);
        EXPECT_EQ(session.records("midi " + at + " 144 60 100").size(), 1u) << "note-on";
        EXPECT_EQ(session.records("midi " + at + " 128 60 0").size(), 1u) << "note-off";
    }
    EXPECT_EQ(session.records("midi 1000000000 ").size(), 0u);
}

// Every byte field (note and velocity of "render" and "midi", status and
// data of "schedule_midi") is the number, fractions truncated, taken modulo
// 256, however large; what is sent must then be a MIDI byte (a data byte of
// at most 127, a status byte of at least 128).
TEST(RequestBounds, EveryByteFieldIsCutToEightBitsTheSameWay) {
    struct Case {
        json value;  // as note, velocity and data bytes
        int byte;
        json status;  // cut to byte + 128
    };
    const std::vector<Case> cases{
        {316, 60, 444},
        {-129, 127, -1},
        {10.9, 10, 138.9},
        {-0.5, 0, -128.5},
        {-385.7, 127, -513.7},
        {1e19, 0, 384.0},
        {30000000007.5, 7, 30000000135.5},
        {4294967423.0, 127, 4294967551.0},
        {json(18446744073709551615ull - 128), 127, json(18446744073709551615ull)},
        {json(-9223372036854775807ll - 1), 0, json(-9223372036854775807ll - 1 + 128)},
    };
    HostSession session(true);
    session.load(kRecordingUnit, "rec");
    uint64_t timeline = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        ASSERT_EQ(session.request(render("rec", 0, session.file("b.wav"), c.value, c.value))["frames"], 22050);
        const std::string at = std::to_string(timeline) + " " + std::to_string(timeline);
        EXPECT_EQ(session.records("midi " + at + " 144 " + std::to_string(c.byte) + " " + std::to_string(c.byte)).size(),
                  1u);
        timeline += 22050;
        ASSERT_EQ(session.request(schedule("rec", json::array({event(timeline, c.status, c.value, c.value)}))),
                  json({{"status", "ok"}, {"scheduled", 1}}));
        ASSERT_EQ(session.request(render("rec", 0, session.file("b.wav")))["frames"], 22050);
        const std::string scheduled = std::to_string(timeline) + " " + std::to_string(timeline) + " " +
                                      std::to_string(c.byte + 128) + " " + std::to_string(c.byte) + " " +
                                      std::to_string(c.byte);
        EXPECT_EQ(session.records("midi " + scheduled).size(), 1u);
        timeline += 22050;
    }
}

// A data byte above 127 or a status byte below 128 never reaches a plugin
// (some end the process on one): every command that sends MIDI refuses it,
// naming the member, before anything is sent or written; the events of a
// schedule before the bad one stay scheduled.
TEST(RequestBounds, BytesThatAreNoMidiBytesAreRefusedBeforeAnythingIsSent) {
    const auto dataRefusal = [](const std::string& name, const std::string& value) {
        return "'" + name + "' must be a MIDI data byte (0 to 127), not " + value;
    };
    const auto statusRefusal = [](const std::string& name, const std::string& value) {
        return "'" + name + "' must be a MIDI status byte (128 to 255), not " + value;
    };
    HostSession session(true);
    session.load(kRecordingUnit, "rec");
    const std::string output = session.file("refused.wav");
    const json valid = event(0, 0x90, 60, 100);
    struct Case {
        json request;
        std::string message;
        size_t scheduled;  // events of the request that reach the unit
    };
    const std::vector<Case> cases{
        {render("rec", 0, output, 200), dataRefusal("note", "200"), 0},
        {render("rec", 0, output, 60, 128), dataRefusal("velocity", "128"), 0},
        {render("rec", 0, output, -1), dataRefusal("note", "-1"), 0},
        {render("rec", 0, output, 456, 100), dataRefusal("note", "456"), 0},
        {render("rec", 0, output, 60, 200.5), dataRefusal("velocity", "200.5"), 0},
        {{{"cmd", "midi"}, {"id", "rec"}, {"type", "note_on"}, {"note", 128}}, dataRefusal("note", "128"), 0},
        {{{"cmd", "midi"}, {"id", "rec"}, {"type", "note_off"}, {"note", 60}, {"velocity", 255}},
         dataRefusal("velocity", "255"), 0},
        {{{"cmd", "midi"}, {"id", "nobody"}, {"type", "note_on"}, {"note", 200}}, dataRefusal("note", "200"), 0},
        {schedule("rec", json::array({event(0, 0x90, 60, 214)})), "events[0]: " + dataRefusal("data2", "214"), 0},
        {schedule("rec", json::array({valid, event(0, 0xB0, 200, 1), valid})),
         "events[1]: " + dataRefusal("data1", "200"), 1},
        {schedule("rec", json::array({valid, valid, event(0, 64, 1, 1)})),
         "events[2]: " + statusRefusal("status", "64"), 2},
        {schedule("rec", json::array({event(0, 0, 0, 0)})), "events[0]: " + statusRefusal("status", "0"), 0},
    };
    uint64_t timeline = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.dump());
        json request = c.request;
        if (request.contains("events"))
            for (json& element : request["events"]) element["sample_time"] = timeline;
        const size_t before = session.records("midi ").size();
        EXPECT_EQ(session.request(request), error(c.message));
        EXPECT_FALSE(fileExists(output));
        // A render shows what reached the unit: its own all sound off (once
        // it has rendered before), note-on and note-off, and the events
        // scheduled before the refused one.
        ASSERT_EQ(session.request(render("rec", 0, session.file("after.wav"), 61, 1))["frames"], 22050);
        EXPECT_EQ(session.records("midi ").size() - before, (timeline == 0 ? 2 : 3) + c.scheduled);
        EXPECT_EQ(session.records("midi " + std::to_string(timeline) + " " + std::to_string(timeline) + " 144 60 100")
                      .size(),
                  c.scheduled);
        timeline += 22050;
    }
}

// The path of a WAV file may hold a line feed; the log shows it escaped.
TEST(RequestBounds, PathsWithLineFeedsAreLoggedEscaped) {
    HostSession session;
    session.load(kDLSSynth, "synth");
    const std::string output = session.file("a\nb.wav");
    EXPECT_EQ(session.request(render("synth", 0, output))["frames"], 22050);
    EXPECT_TRUE(fileExists(output));
    EXPECT_EQ(session.finalCount("[SorvaneAUHost] Rendered 22050 frames to " + session.file("a\\nb.wav")), 1u);
    const auto lines = session.host->logLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "b.wav"), 0) << "a line of its own";
}

}  // namespace
}  // namespace hostaudio
