// Render buffers that cannot be allocated, through the real binary with an
// allocator that refuses exactly their size: no request reports success for
// audio it could not render.
#include "AudioTestSupport.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include <fstream>
#include <string>

namespace hostaudio {
namespace {

TEST(OutOfMemory, RenderBuffersThatCannotBeAllocatedAreAnError) {
#if SORVANE_SANITIZED
    GTEST_SKIP() << "a preloaded allocator cannot stand in front of a sanitizer's";
#endif
    // One channel's 512 floats.
    HostSession session(true, {{"LD_PRELOAD", SORVANE_FAILING_CALLOC_MODULE}, {"SORVANE_TEST_FAIL_CALLOC", "512,4"}});
    const std::string output = session.file("note.wav");
    const json load = session.request({{"cmd", "load"}, {"plugin", kRecordingUnit}, {"id", "rec"}});
    const json render = session.request({{"cmd", "render"}, {"id", "rec"}, {"note", 60}, {"velocity", 100},
                                         {"duration_ms", 100}, {"output", output}});
    EXPECT_EQ(render["status"], "error") << render.dump();
    EXPECT_TRUE(load["message"] == "Out of memory" || render["message"] == "Out of memory")
        << load.dump() << " " << render.dump();
    EXPECT_EQ(session.request({{"cmd", "list_plugins"}})["status"], "ok");
    EXPECT_EQ(session.finalCount("[SorvaneAUHost] Rendered"), 0u);
}

// The address space a process has mapped, in bytes; 0 when unknown.
uint64_t mappedBytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
    return 0;
}

// With little address space left, a request that needs more than there is
// is answered "Out of memory" and the connection goes on: the next request
// on it is served. The limit is set on the running host from outside, as
// memory runs short for a process whose neighbours take it. With little room
// the line cannot even be read; with more it is read but cannot be parsed.
TEST(OutOfMemory, ARequestThatMemoryRunsOutForIsAnsweredAndTheConnectionGoesOn) {
#if SORVANE_SANITIZED
    GTEST_SKIP() << "a sanitizer maps far more address space than any limit that leaves room to work";
#endif
    // A state of 48 MiB in base64: reading the line takes a buffer of 64 MiB
    // (and 96 MiB while it grows), parsing it that again and more.
    const std::string request =
        R"({"cmd":"apply_preset","id":"rec","preset_data_b64":")" + std::string(size_t(48) << 20, 'A') + R"("})" "\n";
    for (const uint64_t room : {uint64_t(16) << 20, uint64_t(128) << 20}) {
        SCOPED_TRACE(room);
        HostSession session(true);
        session.load(kRecordingUnit, "rec");
        const pid_t pid = session.host->pid();
        const uint64_t mapped = mappedBytes(pid);
        ASSERT_GT(mapped, 0u);
        const rlimit limit{mapped + room, mapped + room};
        ASSERT_EQ(::prlimit(pid, RLIMIT_AS, &limit, nullptr), 0) << std::strerror(errno);

        ASSERT_TRUE(session.client->send(request));
        EXPECT_EQ(session.client->readReply(), json({{"status", "error"}, {"message", "Out of memory"}}));
        EXPECT_EQ(session.request({{"cmd", "list_plugins"}}).value("status", ""), "ok");
        EXPECT_EQ(session.request({{"cmd", "get_parameters"}, {"id", "rec"}}).value("status", ""), "ok");
        EXPECT_FALSE(session.host->hasExited());
        EXPECT_EQ(session.host->countLog("terminate called"), 0u);
    }
}

}  // namespace
}  // namespace hostaudio
