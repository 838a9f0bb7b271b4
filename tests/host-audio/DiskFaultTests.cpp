// A full disk and a ring file cut short by another process, through the real
// binary: the request that meets them fails with an error that says so, the
// host and its plugins live on, and what the host created and cannot use is
// gone. The full disks are small tmpfs mounts of the test's own (root only;
// the tests skip, saying why, elsewhere).
#include "AudioTestSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

namespace hostaudio {
namespace {

json error(const std::string& message) { return {{"status", "error"}, {"message", message}}; }
json startStream(const std::string& pluginId, const std::string& ring, int64_t frames) {
    return {{"cmd", "start_stream"}, {"id", pluginId}, {"ring_path", ring}, {"frames", frames}};
}
json renderStream(const std::string& pluginId, int64_t frames) {
    return {{"cmd", "render_stream"}, {"id", pluginId}, {"frames", frames}};
}

// Descriptors the host process holds open on the file.
int openDescriptorsOn(pid_t pid, const std::string& path) {
    int count = 0;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored))
        if (std::filesystem::read_symlink(entry.path(), ignored) == path) ++count;
    return count;
}

// The disk fills in the middle of a ten-second note: the render stops at the
// first write that fails, closes the file, logs the write error once and
// answers with the reason instead of "ok".
TEST(DiskFaults, RenderOntoAFullDiskFailsAndSaysWhy) {
    hosttest::SmallFileSystem small(256 << 10);
    if (small.path().empty()) GTEST_SKIP() << small.skipReason();
    HostSession session(true);
    session.load(kRecordingUnit, "rec");
    const std::string output = small.file("full.wav");

    EXPECT_EQ(session.request({{"cmd", "render"}, {"id", "rec"}, {"note", 60}, {"velocity", 100},
                               {"duration_ms", 10000}, {"output", output}}),
              error("Failed to write WAV file: No space left on device"));
    EXPECT_EQ(openDescriptorsOn(session.host->pid(), output), 0) << "the file is closed";
    // The unit rendered the block whose write failed; the file and the
    // instance's timeline hold the blocks before it.
    const size_t blocks = session.records("block ").size();
    EXPECT_LT(blocks, 200u) << "the render went on after the disk was full (the whole note is 905 blocks)";
    const uint64_t written = (blocks - 1) * 512;

    // The instance renders on, from where the failed render stopped.
    const std::string elsewhere = session.file("fine.wav");
    EXPECT_EQ(session.request({{"cmd", "render"}, {"id", "rec"}, {"note", 60}, {"velocity", 100},
                               {"duration_ms", 0}, {"output", elsewhere}})["frames"],
              22050);
    const auto allBlocks = session.records("block ");
    ASSERT_GT(allBlocks.size(), blocks);
    EXPECT_EQ(allBlocks[blocks], "block " + std::to_string(written) + " 512");
    EXPECT_EQ(session.finalCount("[WAVWriter] Write error: -34"), 1u);
    EXPECT_EQ(session.finalCount("[SorvaneAUHost] Render to " + output + " failed after " +
                                 std::to_string(written) + " frames: Failed to write WAV file: No space left on device"),
              1u);
    EXPECT_EQ(session.finalCount("[SorvaneAUHost] Rendered"), 1u) << "only the render that succeeded";
}

// Another process cuts the ring file between two requests: the next
// "render_stream" fails with the reason instead of ending the host with a
// bus error; once the file has its length back, the stream goes on.
TEST(DiskFaults, RingCutShortByAnotherProcessFailsTheRequestNotTheHost) {
    HostSession session(true);
    session.load(kRecordingUnit, "rec");
    const std::string ring = session.file("ring");
    writeFile(ring, 1 << 20);
    ASSERT_EQ(session.request(startStream("rec", ring, 0))["status"], "ok");
    ASSERT_EQ(session.request(renderStream("rec", 512))["frames"], 512);

    ASSERT_EQ(::truncate(ring.c_str(), 0), 0);
    EXPECT_EQ(session.request(renderStream("rec", 512)),
              error("Could not write ring at " + ring + ": the file was cut to 0 bytes"));
    EXPECT_EQ(session.request({{"cmd", "list_plugins"}})["status"], "ok");

    ASSERT_EQ(::truncate(ring.c_str(), 1 << 20), 0);
    EXPECT_EQ(session.request(renderStream("rec", 512)), json({{"status", "ok"}, {"id", "rec"}, {"frames", 512}}));
    EXPECT_EQ(session.finalCount("[SorvaneAUHost] Stream write error at frame 512: Could not write ring at " + ring),
              1u);
}

// An application's ring file with holes, on a file system that fills up:
// the first write into a hole that finds no room faults. The request fails,
// the host lives on.
TEST(DiskFaults, SparseRingOnAFullFileSystemFailsTheRequestNotTheHost) {
    hosttest::SmallFileSystem small(64 << 10);
    if (small.path().empty()) GTEST_SKIP() << small.skipReason();
    HostSession session(true);
    session.load(kRecordingUnit, "rec");
    const std::string ring = small.file("sparse.ring");
    ASSERT_EQ(::close(::open(ring.c_str(), O_CREAT | O_WRONLY, 0644)), 0);
    ASSERT_EQ(::truncate(ring.c_str(), 1 << 20), 0);
    ASSERT_EQ(session.request(startStream("rec", ring, 0))["status"], "ok");

    EXPECT_EQ(session.request(renderStream("rec", 131072)),
              error("Could not write ring at " + ring + ": the file was cut short or its file system is full"));
    EXPECT_EQ(session.request({{"cmd", "list_plugins"}})["status"], "ok");
    EXPECT_EQ(session.request({{"cmd", "render"}, {"id", "rec"}, {"note", 60}, {"velocity", 100},
                               {"duration_ms", 0}, {"output", session.file("after.wav")}})["frames"],
              22050);
}

// A ring the host would create finds no room: "start_stream" fails at once
// (instead of a later bus error) and the file it created is removed again.
TEST(DiskFaults, RingTheHostCannotReserveIsRefusedAndRemoved) {
    hosttest::SmallFileSystem small(64 << 10);
    if (small.path().empty()) GTEST_SKIP() << small.skipReason();
    HostSession session;
    session.load(kDLSSynth, "synth");
    const std::string ring = small.file("new.ring");

    EXPECT_EQ(session.request(startStream("synth", ring, 100000)), error("Could not map ring at " + ring));
    EXPECT_FALSE(fileExists(ring));
    EXPECT_EQ(session.request(renderStream("synth", 512)), error("No active stream for plugin"));
    EXPECT_EQ(session.request(startStream("synth", ring, 4096)), json({{"status", "ok"}, {"id", "synth"}}));
    EXPECT_EQ(session.request(renderStream("synth", 4096))["frames"], 4096);
    EXPECT_EQ(session.finalCount("[SharedMemoryBridge] Failed to size file: No space left on device"), 1u);
}

}  // namespace
}  // namespace hostaudio
