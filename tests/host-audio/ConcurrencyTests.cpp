// Two connections working on one plugin: an unload or a stop from one while
// the other renders must end the render cleanly, never the host.
#include "AudioTestSupport.h"

#include <sys/stat.h>

#include <sstream>
#include <thread>

namespace hostaudio {
namespace {

uint64_t fileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

// A render of about three hours of audio is running on one connection when
// another unloads the plugin: the render stops at the next block, its file
// is complete and the reply says how much was rendered and that the unload
// cut it short.
TEST(Concurrency, UnloadDuringLongRender) {
    HostSession session(true);
    session.load(kRecordingUnit, "rec");
    const std::string output = session.file("long.wav");
    ASSERT_TRUE(session.client->send(json({{"cmd", "render"}, {"id", "rec"}, {"note", 60}, {"velocity", 100},
                                           {"duration_ms", 10000000}, {"output", output}})
                                         .dump() +
                                     "\n"));
    ASSERT_TRUE(hosttest::waitUntil([&] { return fileSize(output) > (1u << 20); })) << "the render did not get going";

    auto second = session.connect();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->request({{"cmd", "unload"}, {"id", "rec"}}), json({{"status", "ok"}}));

    auto reply = session.client->readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["status"], "ok");
    EXPECT_EQ((*reply)["completed"], false);
    EXPECT_EQ((*reply)["reason"], "The plugin was unloaded");
    const uint64_t frames = (*reply)["frames"];
    EXPECT_GT(frames, 0u);
    EXPECT_LT(frames, 441000000u);
    EXPECT_EQ(frames % 512, 0u);
    EXPECT_TRUE(session.logged("[SorvaneAUHost] Render error: -10867 at frame " + std::to_string(frames)));

    auto wav = readWav(output);
    ASSERT_TRUE(wav);
    EXPECT_EQ(uint64_t(wav->frames), frames);
    EXPECT_EQ(session.request({{"cmd", "list_plugins"}})["status"], "ok");
}

// A render holds the instance from block to block; a "midi" from another
// connection meanwhile is answered while the render goes on, and its message
// reaches the unit at the start of one of that render's blocks.
TEST(Concurrency, MidiFromAnotherConnectionDuringALongRender) {
    HostSession session(true);
    session.load(kRecordingUnit, "rec");
    const std::string output = session.file("long.wav");
    ASSERT_TRUE(session.client->send(json({{"cmd", "render"}, {"id", "rec"}, {"note", 60}, {"velocity", 100},
                                           {"duration_ms", 10000000}, {"output", output}})
                                         .dump() +
                                     "\n"));
    ASSERT_TRUE(hosttest::waitUntil([&] { return fileSize(output) > (1u << 20); })) << "the render did not get going";

    auto second = session.connect();
    ASSERT_TRUE(second);
    for (int note : {70, 71})
        EXPECT_EQ(second->request({{"cmd", "midi"}, {"id", "rec"}, {"type", "note_on"}, {"note", note}, {"velocity", 5}}),
                  json({{"status", "ok"}}));
    // The render's note-on, then the two live notes in blocks of the render.
    EXPECT_TRUE(hosttest::waitUntil([&] { return session.records("midi ").size() == 3; }));
    EXPECT_EQ(second->request({{"cmd", "unload"}, {"id", "rec"}}), json({{"status", "ok"}}));
    auto reply = session.client->readReply();
    ASSERT_TRUE(reply);
    const uint64_t frames = (*reply)["frames"];

    const auto live = session.records("midi ");
    ASSERT_EQ(live.size(), 3u);
    for (size_t i = 1; i < live.size(); ++i) {
        std::istringstream fields(live[i].substr(5));
        uint64_t time = 0, blockStart = 0;
        int status = 0, note = 0, velocity = 0;
        fields >> time >> blockStart >> status >> note >> velocity;
        EXPECT_EQ(status, 0x90);
        EXPECT_EQ(note, 69 + int(i));
        EXPECT_EQ(time, blockStart);
        EXPECT_EQ(blockStart % 512, 0u);
        EXPECT_GT(blockStart, 0u);
        EXPECT_LT(blockStart, frames);
    }
}

constexpr int64_t kMostFrames = 1073741814;

struct StreamInterruption {
    const char* name;
    json command;
    const char* reason;
};

class StreamInterrupted : public ::testing::TestWithParam<StreamInterruption> {};

// A "render_stream" far longer than the ring is running when another
// connection stops the stream or unloads the plugin: the render ends at the
// next block with "ok", the frames it wrote and why it did not complete,
// and the stream is gone.
TEST_P(StreamInterrupted, RenderStreamEndsCleanly) {
    HostSession session(true);
    session.load(kRecordingUnit, "rec");
    const std::string ring = session.file("ring");
    ASSERT_EQ(session.request({{"cmd", "start_stream"}, {"id", "rec"}, {"ring_path", ring}, {"frames", 1024}})["status"], "ok");
    // The most frames one request may ask for: more than six hours of audio.
    ASSERT_TRUE(session.client->send(json({{"cmd", "render_stream"}, {"id", "rec"}, {"frames", kMostFrames}}).dump() + "\n"));
    // The recording unit's output is non-zero for most frames.
    ASSERT_TRUE(hosttest::waitUntil([&] {
        auto contents = readRing(ring);
        return contents && contents->samples.size() > 3 && contents->samples[3] != 0.0f;
    }));

    auto second = session.connect();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->request(GetParam().command), json({{"status", "ok"}}));

    auto reply = session.client->readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["status"], "ok") << reply->dump();
    EXPECT_EQ((*reply)["completed"], false);
    EXPECT_EQ((*reply)["reason"], std::string(GetParam().reason));
    EXPECT_GT((*reply)["frames"].get<int64_t>(), 0);
    EXPECT_LT((*reply)["frames"].get<int64_t>(), kMostFrames);
    EXPECT_EQ(session.request({{"cmd", "render_stream"}, {"id", "rec"}, {"frames", 1}}),
              json({{"status", "error"}, {"message", "No active stream for plugin"}}));
    EXPECT_EQ(session.finalCount("[SorvaneAUHost] Stopped stream for rec"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Commands, StreamInterrupted,
                         ::testing::Values(StreamInterruption{"StopStream", {{"cmd", "stop_stream"}, {"id", "rec"}},
                                                              "The stream was stopped"},
                                           StreamInterruption{"Unload", {{"cmd", "unload"}, {"id", "rec"}},
                                                              "The plugin was unloaded"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two connections render the same instance at once: its render block is
// never entered twice at the same time (the unit would refuse the second
// call), so both renders complete every block.
TEST(Concurrency, TwoConnectionsRenderOneInstance) {
    HostSession session(true);
    session.load(kRecordingUnit, "rec");
    auto second = session.connect();
    ASSERT_TRUE(second);
    const json first = {{"cmd", "render"}, {"id", "rec"}, {"note", 60}, {"velocity", 100}, {"duration_ms", 60000}, {"output", session.file("1.wav")}};
    json other = first;
    other["output"] = session.file("2.wav");
    ASSERT_TRUE(session.client->send(first.dump() + "\n"));
    ASSERT_TRUE(second->send(other.dump() + "\n"));
    auto reply1 = session.client->readReply();
    auto reply2 = second->readReply();
    ASSERT_TRUE(reply1 && reply2);
    EXPECT_EQ((*reply1)["frames"], 2646000 + 22050);
    EXPECT_EQ((*reply2)["frames"], 2646000 + 22050);
    EXPECT_EQ(session.finalCount("Render error"), 0u);
}

}  // namespace
}  // namespace hostaudio
