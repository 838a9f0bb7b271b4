// Render buffers that cannot be allocated, through the real binary with an
// allocator that refuses exactly their size: no request reports success for
// audio it could not render.
#include "AudioTestSupport.h"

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

}  // namespace
}  // namespace hostaudio
