// Ring streaming through the real host: the ring file's size and layout read
// back from disk, and the life cycle of the one stream.
#include "AudioTestSupport.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>

namespace hostaudio {
namespace {

// Builds a start_stream request; "frames" is signed, so the validation cases can send a negative
// count.
json startStream(const std::string& pluginId, const std::string& ring, int64_t frames) {
    return {{"cmd", "start_stream"}, {"id", pluginId}, {"ring_path", ring}, {"frames", frames}};
}
json renderStream(const std::string& pluginId, int64_t frames) {
    return {{"cmd", "render_stream"}, {"id", pluginId}, {"frames", frames}};
}
json stopStream(const std::string& pluginId) { return {{"cmd", "stop_stream"}, {"id", pluginId}}; }
// Schedules one MIDI note-on (0x90, note 60, velocity 120) at sample time 0 of the stream. The
// next render_stream then sounds from its first frame, so two instances given the same calls fill
// their rings with the same samples.
json noteOnAtStreamStart(const std::string& pluginId) {
    return {{"cmd", "schedule_midi"},
            {"id", pluginId},
            {"events", json::array({{{"sample_time", 0}, {"status", 0x90}, {"data1", 60}, {"data2", 120}}})}};
}
json okWithId(const std::string& pluginId) { return {{"status", "ok"}, {"id", pluginId}}; }
json error(const std::string& message) { return {{"status", "error"}, {"message", message}}; }

// Also true for a ring with no samples. Checks that a newly created ring is zero-filled and that a
// reference ring received sound.
bool allZero(const RingFile& ring) {
    return std::all_of(ring.samples.begin(), ring.samples.end(), [](float s) { return s == 0.0f; });
}

// The exact log line the host writes on a successful start. `frames` is the capacity in whole
// stereo float frames, which can differ from the frames requested.
std::string capacityLine(const std::string& pluginId, const std::string& ring, uint64_t frames) {
    return "[SorvaneAUHost] Started stream for " + pluginId + " into ring " + ring + " (" + std::to_string(frames) +
           " frames capacity)";
}

// One start_stream scenario. `expectedBytes` is the ring's size on disk afterwards, and
// `loggedFrames` the capacity the host reports. An existing non-empty file sets the capacity at
// its size divided by 8 bytes a frame, so 1000 bytes give 125 frames. Otherwise the file is
// created at the requested frames times 8, with at least one frame.
struct CapacityCase {
    const char* name;
    std::optional<size_t> existingBytes;  // nothing: no file at the path
    int64_t requestedFrames;
    uint64_t expectedBytes;
    uint64_t loggedFrames;
};

class RingCapacity : public ::testing::TestWithParam<CapacityCase> {};

// A missing or empty file is first tried as it is. That attempt fails and is logged once; only
// then is a zero-filled file of the requested size created.
TEST_P(RingCapacity, SizeFollowsTheFileOrTheRequest) {
    const CapacityCase& c = GetParam();
    HostSession session;
    session.load(kDLSSynth, "synth");
    const std::string ring = session.file("ring");
    if (c.existingBytes) writeFile(ring, *c.existingBytes, '\x5a');

    EXPECT_EQ(session.request(startStream("synth", ring, c.requestedFrames)), okWithId("synth"));
    EXPECT_TRUE(session.logged(capacityLine("synth", ring, c.loggedFrames))) << session.host->logText();

    auto contents = readRing(ring);
    ASSERT_TRUE(contents);
    EXPECT_EQ(contents->bytes, c.expectedBytes);
    // An existing non-empty file is mapped without being resized or cleared.
    if (c.existingBytes && *c.existingBytes > 0) {
        // Used as it is: the application's bytes are still there.
        std::ifstream in(ring, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes, std::string(*c.existingBytes, '\x5a'));
    } else {
        EXPECT_TRUE(allZero(*contents));
        // A zero-length file gets as far as mmap, which refuses a zero length; a missing path
        // already fails at open.
        const std::string attempt = c.existingBytes ? "[SharedMemoryBridge] mmap failed: Invalid argument"
                                                    : "[SharedMemoryBridge] Failed to open " + ring +
                                                          ": No such file or directory";
        EXPECT_EQ(session.finalCount(attempt), 1u) << "one failed attempt to map it as it is";
    }
}

// A request of 0 frames still gives an 8-byte, 1-frame ring. The empty existing file is replaced
// by 300 × 8 = 2400 bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, RingCapacity,
    ::testing::Values(CapacityCase{"NewRingOfZeroFrames", std::nullopt, 0, 8, 1},
                      CapacityCase{"NewRingOf48000Frames", std::nullopt, 48000, 384000, 48000},
                      CapacityCase{"Existing1000ByteFile", 1000, 48000, 1000, 125},
                      CapacityCase{"ExistingEmptyFileIsRecreated", 0, 300, 2400, 300}),
    [](const auto& info) { return std::string(info.param.name); });

// 1000 frames into an 800-frame ring hold frames 200..999, the oldest at the
// write position, sample index 400. The reference is the same instrument
// streamed into a ring large enough never to wrap.
TEST(RingLayout, ThousandFramesLapAnEightHundredFrameRing) {
    // Two instances of the same instrument under separate ids, so the large ring serves as the
    // unwrapped reference for the small one.
    HostSession session;
    session.load(kDLSSynth, "small");
    session.load(kDLSSynth, "large");
    const std::string small = session.file("small.ring"), large = session.file("large.ring");

    // 1000 frames lap the 800-frame ring once but never reach the end of the 2000-frame one.
    for (const auto& [pluginId, ring, capacity] : {std::tuple{"small", small, 800}, std::tuple{"large", large, 2000}}) {
        ASSERT_EQ(session.request(startStream(pluginId, ring, capacity)), okWithId(pluginId));
        ASSERT_EQ(session.request(noteOnAtStreamStart(pluginId))["status"], "ok");
        EXPECT_EQ(session.request(renderStream(pluginId, 1000)),
                  json({{"status", "ok"}, {"id", pluginId}, {"frames", 1000}}));
    }
    auto wrapped = readRing(small), reference = readRing(large);
    ASSERT_TRUE(wrapped && reference);
    // 800 frames × 2 channels = 1600 floats.
    ASSERT_EQ(wrapped->samples.size(), 1600u);
    EXPECT_FALSE(allZero(*reference));
    // Frame f, channel c lands at sample (2f + c) mod 1600. For example, frame 999 left is at 1998
    // mod 1600 = 398. Frames 0 to 199 were overwritten by frames 800 to 999.
    for (size_t frame = 200; frame < 1000; ++frame)
        for (size_t channel = 0; channel < 2; ++channel)
            ASSERT_EQ(wrapped->samples[(2 * frame + channel) % 1600], reference->samples[2 * frame + channel])
                << "frame " << frame << " channel " << channel;
    // After 1000 frames the write position is 2000 mod 1600 = 400, which holds the oldest
    // surviving sample.
    EXPECT_EQ(wrapped->samples[400], reference->samples[400]) << "frame 200, left, at the write position";
    // Samples 2000 onward are frames 1000 to 1999 of the large ring, which were never rendered and
    // keep the zeros the ring was created with.
    EXPECT_TRUE(std::all_of(reference->samples.begin() + 2000, reference->samples.end(), [](float s) { return s == 0; }));
}

// A ring of an odd number of samples wraps per sample (frames straddle the
// end), and bytes beyond the last whole float are never touched.
TEST(RingLayout, OddSampleCountWrapsPerSampleAndKeepsTrailingBytes) {
    HostSession session;
    session.load(kDLSSynth, "odd");
    session.load(kDLSSynth, "reference");
    const std::string odd = session.file("odd.ring"), reference = session.file("reference.ring");
    // 251 floats plus 3 stray bytes, 1007 bytes in all. The logged capacity is floor(1007 / 8) =
    // 125 frames, while wrapping runs over all 251 samples.
    writeFile(odd, 251 * 4 + 3, '\x7f');

    // Both request 1000 frames. The existing odd file keeps its size, and the reference is newly
    // created at 8000 bytes, large enough never to wrap.
    for (const auto& [pluginId, ring] : {std::pair{"odd", odd}, std::pair{"reference", reference}}) {
        ASSERT_EQ(session.request(startStream(pluginId, ring, 1000)), okWithId(pluginId));
        ASSERT_EQ(session.request(noteOnAtStreamStart(pluginId))["status"], "ok");
        // 300 frames are 600 samples, more than twice round the 251-sample ring.
        ASSERT_EQ(session.request(renderStream(pluginId, 300))["frames"], 300);
    }
    EXPECT_TRUE(session.logged(capacityLine("odd", odd, 125)));

    std::ifstream in(odd, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), 251u * 4 + 3);
    EXPECT_EQ(bytes.substr(251 * 4), std::string(3, '\x7f'));
    auto expected = readRing(reference);
    ASSERT_TRUE(expected);
    // Only the last 251 stream samples, 349 to 599, survive. Sample s sits at s mod 251, so 599 is
    // at 97 and the oldest, 349, is at 98, the write position 600 mod 251.
    for (size_t s = 600 - 251; s < 600; ++s) {
        float value;
        // Copies the bytes into a float rather than casting the char buffer, which needs no float
        // alignment.
        std::memcpy(&value, bytes.data() + (s % 251) * 4, sizeof value);
        ASSERT_EQ(value, expected->samples[s]) << "stream sample " << s;
    }
}

// The host keeps one stream at a time: starting b's stream stops a's.
TEST(StreamLifecycle, StartingAnotherStreamStopsTheFirst) {
    HostSession session;
    session.load(kDLSSynth, "a");
    session.load(kDLSSynth, "b");
    const std::string ringA = session.file("a.ring"), ringB = session.file("b.ring");

    ASSERT_EQ(session.request(startStream("a", ringA, 100)), okWithId("a"));
    ASSERT_EQ(session.request(startStream("b", ringB, 100)), okWithId("b"));

    EXPECT_EQ(session.request(renderStream("a", 10)), error("No active stream for plugin"));
    // A stop for an id without the active stream still answers ok. The final log shows a stopped
    // only once, by the start of b.
    EXPECT_EQ(session.request(stopStream("a")), json({{"status", "ok"}}));  // not the active one: nothing
    // A zero-frame render is accepted and reported as 0 frames.
    EXPECT_EQ(session.request(renderStream("b", 0)), json({{"status", "ok"}, {"id", "b"}, {"frames", 0}}));
    EXPECT_EQ(session.request(renderStream("b", 700)), json({{"status", "ok"}, {"id", "b"}, {"frames", 700}}));

    // A start for a plugin that is not loaded leaves the active stream alone.
    EXPECT_EQ(session.request(startStream("nobody", session.file("n.ring"), 10)), error("Plugin not loaded"));
    EXPECT_EQ(session.request(renderStream("b", 1))["status"], "ok");

    EXPECT_EQ(session.request(stopStream("b")), json({{"status", "ok"}}));
    // A second stop is harmless and logs nothing more: the counts below stay at one each.
    EXPECT_EQ(session.request(stopStream("b")), json({{"status", "ok"}}));
    EXPECT_EQ(session.request(renderStream("b", 10)), error("No active stream for plugin"));
    // Stopping unmaps a ring but never deletes its file.
    EXPECT_TRUE(fileExists(ringA) && fileExists(ringB)) << "rings stay on disk";

    EXPECT_EQ(session.finalCount("[SorvaneAUHost] Stopped stream for a"), 1u);
    EXPECT_EQ(session.finalCount("[SharedMemoryBridge] Unmapped " + ringA), 1u);
    EXPECT_EQ(session.finalCount("[SorvaneAUHost] Stopped stream for b"), 1u);
    EXPECT_EQ(session.finalCount("[SharedMemoryBridge] Unmapped " + ringB), 1u);
}

// A failed start has already stopped the earlier stream, so afterwards no stream is active.
TEST(StreamLifecycle, UnusableRingPathFailsAndLeavesNoStream) {
    HostSession session;
    session.load(kDLSSynth, "synth");
    ASSERT_EQ(session.request(startStream("synth", session.file("good.ring"), 100)), okWithId("synth"));

    const std::string bad = session.file("no-such-dir/ring");
    // The host tries the path as it is and then tries to create it; both fail and are logged once
    // each.
    EXPECT_EQ(session.request(startStream("synth", bad, 100)), error("Could not map ring at " + bad));
    EXPECT_EQ(session.request(renderStream("synth", 10)), error("No active stream for plugin"));
    EXPECT_EQ(session.finalCount("[SharedMemoryBridge] Failed to open " + bad + ": No such file or directory"), 1u);
    EXPECT_EQ(session.finalCount("[SharedMemoryBridge] Failed to create file: No such file or directory"), 1u);
    EXPECT_EQ(session.finalCount("[SorvaneAUHost] Stopped stream for synth"), 1u);
}

TEST(StreamLifecycle, UnloadingTheStreamedPluginStopsTheStreamFirst) {
    HostSession session;
    session.load(kDLSSynth, "synth");
    ASSERT_EQ(session.request(startStream("synth", session.file("r"), 100)), okWithId("synth"));
    EXPECT_EQ(session.request({{"cmd", "unload"}, {"id", "synth"}}), json({{"status", "ok"}}));
    // The log is read only after the session has finished.
    session.finish();

    const auto lines = session.host->logLines();
    // Returns the first log line containing `text`, or `lines.end()` if none does.
    auto position = [&](const std::string& text) {
        return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
    };
    auto stopped = position("[SorvaneAUHost] Stopped stream for synth");
    auto unloaded = position("[SorvaneAUHost] Unloaded plugin synth");
    ASSERT_NE(stopped, lines.end());
    ASSERT_NE(unloaded, lines.end());
    // Comparing the iterators compares the lines' positions: the stream stops before the plugin is
    // unloaded.
    EXPECT_LT(stopped, unloaded);
}

// Loading over the id of the streaming plugin replaces the instance without
// the unloading steps: the stream of the id goes on, rendered by the new
// instance, and stops once, when that one is unloaded.
TEST(StreamLifecycle, LoadingOverTheStreamingIdKeepsTheStreamForTheNewInstance) {
    HostSession session(true);
    session.load(kRecordingUnit, "rec");
    ASSERT_EQ(session.request(startStream("rec", session.file("r"), 4096)), okWithId("rec"));
    ASSERT_EQ(session.request(renderStream("rec", 512))["frames"], 512);
    // Loading the same id again while its stream is active.
    session.load(kRecordingUnit, "rec");
    EXPECT_EQ(session.request(renderStream("rec", 512)), json({{"status", "ok"}, {"id", "rec"}, {"frames", 512}}));
    // The new instance renders the stream's frames 512 to 1023.
    EXPECT_EQ(session.records("block 512 512").size(), 1u);
    // No deallocate record appears, consistent with the stream carrying on and no unloading steps
    // having run for the replaced instance.
    EXPECT_EQ(session.records("deallocate").size(), 0u);
    EXPECT_EQ(session.request({{"cmd", "unload"}, {"id", "rec"}}), json({{"status", "ok"}}));
    // Unloading the id also ends the stream it carried.
    EXPECT_EQ(session.request(renderStream("rec", 1)), error("No active stream for plugin"));
    EXPECT_EQ(session.finalCount("[SorvaneAUHost] Stopped stream for rec"), 1u);
    EXPECT_EQ(session.finalCount("[SorvaneAUHost] Unloaded plugin rec"), 1u);
}

// Replies of work that completed are written exactly as before: no member
// beside the ones of the protocol.
TEST(StreamRequests, CompleteRepliesCarryOnlyTheirMembers) {
    // Sends and reads raw lines to check the exact text of a reply, not just its parsed value.
    HostSession session(true);
    session.load(kRecordingUnit, "rec");
    const std::string output = session.file("note.wav");
    std::string escaped;
    // The expected reply writes each '/' of the path as "\/".
    for (char c : output) escaped += c == '/' ? std::string("\\/") : std::string(1, c);
    // One request per line: the serialised JSON followed by a newline.
    ASSERT_TRUE(session.client->send(json({{"cmd", "render"}, {"id", "rec"}, {"note", 60}, {"velocity", 100},
                                           {"duration_ms", 0}, {"output", output}})
                                         .dump() +
                                     "\n"));
    // Members appear in alphabetical order, with nothing beyond frames, id, output and status.
    EXPECT_EQ(session.client->readLine(),
              R"({"frames":22050,"id":"rec","output":")" + escaped + R"(","status":"ok"})");
    ASSERT_EQ(session.request(startStream("rec", session.file("r"), 4096)), okWithId("rec"));
    ASSERT_TRUE(session.client->send(renderStream("rec", 1000).dump() + "\n"));
    EXPECT_EQ(session.client->readLine(), R"({"frames":1000,"id":"rec","status":"ok"})");
}

TEST(StreamRequests, Validation) {
    HostSession session;
    session.load(kDLSSynth, "synth");
    const std::string ring = session.file("r");
    // start_stream answers with this one message for a missing member, a wrong type (string
    // frames, numeric id) and a negative frame count.
    const json invalidStart = error("Missing or invalid 'id', 'ring_path', or 'frames'");
    const json invalidRender = error("Missing 'id' or 'frames'");
    struct Case {
        json request;
        json reply;
    };
    // Each case removes one member or gives it a wrong type or a negative value. The last two show
    // that render_stream without a stream is an error, while stop_stream without one is ok.
    const std::vector<Case> cases = {
        {{{"cmd", "start_stream"}, {"ring_path", ring}, {"frames", 10}}, invalidStart},
        {{{"cmd", "start_stream"}, {"id", "synth"}, {"frames", 10}}, invalidStart},
        {{{"cmd", "start_stream"}, {"id", "synth"}, {"ring_path", ring}}, invalidStart},
        {{{"cmd", "start_stream"}, {"id", "synth"}, {"ring_path", ring}, {"frames", "10"}}, invalidStart},
        {{{"cmd", "start_stream"}, {"id", 7}, {"ring_path", ring}, {"frames", 10}}, invalidStart},
        {{{"cmd", "start_stream"}, {"id", "synth"}, {"ring_path", ring}, {"frames", -10}}, invalidStart},
        {{{"cmd", "render_stream"}, {"frames", 10}}, invalidRender},
        {{{"cmd", "render_stream"}, {"id", "synth"}}, invalidRender},
        {{{"cmd", "render_stream"}, {"id", "synth"}, {"frames", -1}}, invalidRender},
        {{{"cmd", "render_stream"}, {"id", "synth"}, {"frames", 10}}, error("No active stream for plugin")},
        {{{"cmd", "stop_stream"}}, error("Missing 'id'")},
        {{{"cmd", "stop_stream"}, {"id", "synth"}}, {{"status", "ok"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(session.request(c.request), c.reply) << c.request.dump();
    // None of the refused start_stream requests created the ring file.
    EXPECT_FALSE(fileExists(ring));
}

}  // namespace
}  // namespace hostaudio
