// Shared files that are missing, too short or of unequal length; teardown of
// the mappings; output lists without buffers; a mapping that arrives while
// the render thread is running.
#include "EffectFixture.h"

#include <fstream>
#include <semaphore>

namespace effecttest {
namespace {

namespace fs = std::filesystem;

// Builds the shared files by hand with the StreamFiles helpers and checks how mapping reacts to
// each flaw. Mapping opens control, then "_out", then "_in", and stops at the first file that
// cannot be opened or used. A control file shorter than 12 bytes is refused, and rings of unequal
// length are both indexed only up to the shorter one. Releasing a unit unmaps every file at its
// full length. An output list without data pointers gets the unit's own buffers. A mapping
// published during rendering must show up either whole or not at all within any cycle. While
// unmapped, each cycle keeps the caller's output and logs kNotInitialized.
TEST_F(EffectTest, AMissingInFileLeavesTheRingsUntouched) {
    stream.createControl(1.0f);
    stream.createRing("_out", std::vector<float>(64, 0.5f));
    stream.setControlWord(0, 3.0f);
    FakeApplication app([&](const HttpRequest&) { return streamReply(); });
    auto unit = harness->createUnit();
    ASSERT_TRUE(log.waitForStartOf("[SORVANE] Failed to open shared memory file: "));
    EXPECT_EQ(log.count("[SORVANE] Failed to open shared memory file: No such file or directory"), 1u);
    // Control and "_out" (logged as the input) map first, then opening "_in" fails and ends the
    // log.
    EXPECT_EQ(log.count("[SORVANE] Mapped control memory buffer"), 1u);
    EXPECT_EQ(log.count("[SORVANE] Mapped shared memory buffer for input"), 1u);
    EXPECT_EQ(log.effectMessages().back(), "[SORVANE] Failed to open shared memory file: No such file or directory");

    RenderThread render(unit);
    render.setInput(std::vector<float>(32, 1.0f), std::vector<float>(32, 1.0f));
    OutputBuffers output;
    for (int cycle = 0; cycle < 3; ++cycle) {
        output.fill(-2.0f);
        ASSERT_EQ(render.render(32, output).status, 0);
        EXPECT_EQ(output.left()[0], -2.0f);
    }
    EXPECT_EQ(log.count(kNotInitialized), 3u);
    // A failed open does not create the missing file.
    EXPECT_FALSE(fs::exists(stream.path("_in")));
    // The "_out" ring and control word 0, set to 3.0 above, are untouched because no cycle
    // exchanged anything.
    EXPECT_EQ(stream.readRing("_out"), std::vector<float>(64, 0.5f));
    EXPECT_EQ(stream.controlWord(0), 3.0f);
}

// The first file that cannot be mapped ends the mapping: later ones are not tried.
TEST_F(EffectTest, AMissingControlFileStopsBeforeTheRings) {
    stream.createRing("_out", std::vector<float>(64, 0.5f));
    stream.createRing("_in", std::vector<float>(64, 0.5f));
    FakeApplication app([&](const HttpRequest&) { return streamReply(); });
    auto unit = harness->createUnit();
    ASSERT_TRUE(log.waitForStartOf("[SORVANE] Failed to open shared memory file: "));
    // Only the control file is ever opened.
    EXPECT_EQ(log.countStartingWith("[SORVANE] Opening "), 1u);
    EXPECT_EQ(log.countStartingWith("[SORVANE] Mapped"), 0u);
}

// A missing "_out" file ends the mapping before the "_in" file is opened, so
// the application's input ring is never written.
TEST_F(EffectTest, AMissingOutFileStopsBeforeTheInFile) {
    stream.createControl(1.0f);
    stream.createRing("_in", std::vector<float>(64, -9.0f));
    FakeApplication app([&](const HttpRequest&) { return streamReply(); });
    auto unit = harness->createUnit();
    ASSERT_TRUE(log.waitForStartOf("[SORVANE] Failed to open shared memory file: "));

    const std::string L = stream.location.string();
    const std::vector<std::string> expected = {
        "[SORVANE] Opening " + L + "/abc_ctl",
        "[SORVANE] bufferSize = 3",
        "[SORVANE] Mapped control memory buffer",
        "[SORVANE] Opening " + L + "/abc_out",
        "[SORVANE] Failed to open shared memory file: No such file or directory",
    };
    const auto messages = log.effectMessages();
    ASSERT_GE(messages.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(messages.end() - long(expected.size()), messages.end()), expected);
    // The control mapping made before the failure stays mapped, one mapping under the stream
    // directory.
    EXPECT_EQ(mappingsBelow(stream.location), 1u);

    RenderThread render(unit);
    render.setInput(std::vector<float>(16, 1.0f), std::vector<float>(16, 1.0f));
    OutputBuffers output;
    output.fill(-2.0f);
    ASSERT_EQ(render.render(16, output).status, 0);
    EXPECT_EQ(log.count(kNotInitialized), 1u);
    EXPECT_EQ(output.left()[0], -2.0f);
    EXPECT_EQ(stream.readRing("_in"), std::vector<float>(64, -9.0f));
    // Word 0 was never advanced by a cycle.
    EXPECT_EQ(stream.controlWord(0), 0.0f);
}

// Both rings are indexed alike, so only the length both files hold is used.
struct UnequalRings {
    const char* name;
    size_t fromApplication, toApplication;  // "_out" and "_in" samples
};
void PrintTo(const UnequalRings& c, std::ostream* out) { *out << c.name; }

class UnequalRingTest : public EffectTest, public ::testing::WithParamInterface<UnequalRings> {};

TEST_P(UnequalRingTest, StayInsideBothFiles) {
    const UnequalRings& c = GetParam();
    const size_t common = std::min(c.fromApplication, c.toApplication);
    std::vector<float> fromApplication(c.fromApplication);
    // Each "_out" sample holds its own index, so output sample i shows which ring index was read.
    for (size_t k = 0; k < fromApplication.size(); ++k) fromApplication[k] = float(k);
    stream.createControl(1.0f);
    stream.createRing("_out", fromApplication);
    stream.createRing("_in", std::vector<float>(c.toApplication, -9.0f));
    FakeApplication app([&](const HttpRequest&) { return streamReply(); });
    auto unit = createMappedUnit();
    // For ShorterOut the line reads "_out 1024, _in 4096 samples; using 1024".
    EXPECT_EQ(log.count("[SORVANE] Ring files differ in length (_out " + std::to_string(c.fromApplication) +
                        ", _in " + std::to_string(c.toApplication) + " samples); using " + std::to_string(common)),
              1u);

    RenderThread render(unit);
    // 3000 frames wrap the ring. With common 1024, frame 2999 reads index 2999 % 1024 = 951.
    render.setInput(std::vector<float>(3000, 0.0f), std::vector<float>(3000, 0.0f));
    OutputBuffers output;
    ASSERT_EQ(render.render(3000, output).status, 0);
    for (size_t i = 0; i < 3000; ++i) ASSERT_EQ(output.left()[i], float(i % common)) << i;
    // The position after the cycle is 3000 % 1024 = 952.
    EXPECT_EQ(stream.controlWord(0), float(3000 % common));

    const auto toApplication = stream.readRing("_in");
    ASSERT_EQ(toApplication.size(), c.toApplication);
    // Zero inputs sum to 0.0 only below common. In ShorterOut, "_in" indices 1024 to 4095 keep
    // -9.0.
    for (size_t k = 0; k < toApplication.size(); ++k) ASSERT_EQ(toApplication[k], k < common ? 0.0f : -9.0f) << k;
    // The "_out" ring is only read, never written.
    EXPECT_EQ(stream.readRing("_out"), fromApplication);
}

INSTANTIATE_TEST_SUITE_P(Lengths, UnequalRingTest,
                         ::testing::Values(UnequalRings{"ShorterOut", 1024, 4096}, UnequalRings{"ShorterIn", 4096, 1024}),
                         [](const auto& info) { return std::string(info.param.name); });

// Word 2 is read and word 0 written every cycle: a shorter control file is
// refused instead of being read or written past its end.
class ShortControlTest : public EffectTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(ShortControlTest, IsNotUsed) {
    const size_t bytes = GetParam();
    std::vector<char> content(bytes);
    // Distinct bytes make any write into the control file show in the comparison below.
    for (size_t i = 0; i < bytes; ++i) content[i] = char(0x40 + i);
    std::ofstream(stream.path("_ctl"), std::ios::binary).write(content.data(), std::streamsize(bytes));
    stream.createRing("_out", std::vector<float>(64, 0.5f));
    stream.createRing("_in", std::vector<float>(64, -9.0f));
    FakeApplication app([&](const HttpRequest&) { return streamReply(); });
    auto unit = harness->createUnit();
    const std::string refusal =
        "[SORVANE] Control memory too short: " + std::to_string(bytes) + " bytes, 12 needed";
    ASSERT_TRUE(log.waitFor(refusal));
    EXPECT_EQ(log.countStartingWith("[SORVANE] Mapped"), 0u);
    EXPECT_EQ(log.countStartingWith("[SORVANE] Opening "), 1u);
    // A refused control file is not left mapped.
    EXPECT_EQ(mappingsBelow(stream.location), 0u);

    RenderThread render(unit);
    render.setInput(std::vector<float>(16, 1.0f), std::vector<float>(16, 1.0f));
    OutputBuffers output;
    output.fill(4.0f);
    ASSERT_EQ(render.render(16, output).status, 0);
    EXPECT_EQ(log.count(kNotInitialized), 1u);
    EXPECT_EQ(output.left()[0], 4.0f);
    // The short file is neither written nor extended.
    EXPECT_EQ(stream.readBytes("_ctl"), content);
    EXPECT_EQ(stream.readRing("_in"), std::vector<float>(64, -9.0f));
}

// 11 bytes is one short of the 12 needed.
INSTANTIATE_TEST_SUITE_P(Sizes, ShortControlTest, ::testing::Values(size_t(4), size_t(8), size_t(11)));

// An empty file cannot be mapped at all.
TEST_F(EffectTest, AnEmptyRingFileIsNotMapped) {
    stream.createControl(1.0f);
    stream.createRing("_out", {});
    FakeApplication app([&](const HttpRequest&) { return streamReply(); });
    auto unit = harness->createUnit();
    // mmap refuses a zero length with EINVAL, so the empty "_out" file stops the mapping.
    ASSERT_TRUE(log.waitFor("[SORVANE] Failed to mmap shared memory: Invalid argument"));
    EXPECT_EQ(log.countStartingWith("[SORVANE] Mapped shared memory"), 0u);
}

// Every mapping goes with its own length -- the control mapping too, and a
// ring longer than the length in use.
TEST_F(EffectTest, ReleasingTheUnitUnmapsEveryFileWhole) {
    stream.createControl(1.0f);
    stream.createRing("_out", std::vector<float>(3 * 1024, 0.0f));  // three pages
    stream.createRing("_in", std::vector<float>(1024, 0.0f));       // one page
    {
        FakeApplication app([&](const HttpRequest&) { return streamReply(); });
        std::weak_ptr<AUAudioUnit> unit;
        {
            auto strong = createMappedUnit();
            unit = strong;
            RenderThread render(strong);
            render.setInput(std::vector<float>(512, 0.0f), std::vector<float>(512, 0.0f));
            OutputBuffers output;
            ASSERT_EQ(render.render(512, output).status, 0);
            // Control, "_out" and "_in" each hold one mapping.
            EXPECT_EQ(mappingsBelow(stream.location), 3u);
        }
        harness->releaseController();
        ASSERT_TRUE(waitUntil([&] { return unit.expired(); }));
    }
    const std::vector<std::string> tail = {"[SORVANE] Unmapped shared memory in",
                                           "[SORVANE] Unmapped shared memory out",
                                           "[SORVANE] Unmapped control memory"};
    const auto messages = log.effectMessages();
    ASSERT_GE(messages.size(), 3u);
    // Unmapping runs in reverse of mapping order: in, out, then control.
    EXPECT_EQ(std::vector<std::string>(messages.end() - 3, messages.end()), tail);
    EXPECT_EQ(mappingsBelow(stream.location), 0u);
}

// A host may send an output list without data pointers; the unit then hands
// back its own buffers, processed in place.
TEST_F(EffectTest, AnOutputListWithoutBuffersGetsTheUnitsOwn) {
    stream.createAll(100, 0.5f, 0.1f);
    FakeApplication app([&](const HttpRequest&) { return streamReply(); });
    auto unit = createMappedUnit();
    RenderThread render(unit);
    render.setInput(std::vector<float>(4, 0.2f), std::vector<float>(4, 0.4f));

    OutputBuffers output;
    // Clears the data pointers, the way a host may send the list.
    output.detach();
    ASSERT_EQ(render.render(4, output).status, 0);
    ASSERT_NE(output.left(), nullptr);
    ASSERT_NE(output.right(), nullptr);
    // 4 frames of 4-byte floats are 16 bytes.
    EXPECT_EQ(output.list()->mBuffers[0].mDataByteSize, 16u);
    for (int i = 0; i < 4; ++i) {
        // fma(0.5, 0.2, 0.1) = 0.2 for the left channel and fma(0.5, 0.4, 0.1) = 0.3 for the
        // right.
        EXPECT_EQ(output.left()[i], std::fma(0.5f, 0.2f, 0.1f));
        EXPECT_EQ(output.right()[i], std::fma(0.5f, 0.4f, 0.1f));
        // "_in" receives left plus right input, 0.2 + 0.4.
        EXPECT_EQ(stream.readRing("_in")[i], 0.2f + 0.4f);
    }
}

// Before the mapping the unit passes its input through the buffers it supplies.
TEST_F(EffectTest, AnOutputListWithoutBuffersPassesTheInputWhileUnmapped) {
    auto unit = harness->createUnit();
    ASSERT_TRUE(log.waitForStartOf(kRequestFailed));
    RenderThread render(unit);
    render.setInput(std::vector<float>(4, 0.2f), std::vector<float>(4, 0.4f));
    OutputBuffers output;
    output.detach();
    ASSERT_EQ(render.render(4, output).status, 0);
    ASSERT_NE(output.left(), nullptr);
    // Unmapped, the supplied buffers carry the input unchanged.
    EXPECT_EQ(output.left()[3], 0.2f);
    EXPECT_EQ(output.right()[3], 0.4f);
}

// The mapping lands while the render thread runs cycles back to back: every
// cycle either leaves the output alone or exchanges completely, and the first
// exchanging cycle starts at ring index 0.
TEST_F(EffectTest, AMappingArrivingDuringRenderingIsSeenWholeOrNotAtAll) {
    const size_t R = 1000;
    const AUAudioFrameCount n = 64;
    stream.createAll(R, 0.5f, 0.125f);
    // Holds the reply back until rendering is under way.
    std::binary_semaphore replyMayGo{0};
    FakeApplication app([&](const HttpRequest&) {
        replyMayGo.acquire();
        return streamReply();
    });
    auto unit = harness->createUnit();
    RenderThread render(unit);
    render.setInput(std::vector<float>(n, 0.25f), std::vector<float>(n, 0.5f));
    OutputBuffers output;

    size_t untouched = 0, exchanged = 0;
    bool released = false;
    while (exchanged < 300) {
        // Lets the reply go after 20 cycles have run unmapped.
        if (!released && untouched == 20) {
            replyMayGo.release();
            released = true;
        }
        output.fill(7.0f);
        ASSERT_EQ(render.render(n, output).status, 0);
        size_t same = 0;
        for (size_t i = 0; i < n; ++i)
            if (output.left()[i] == 7.0f && output.right()[i] == 7.0f) ++same;
        // A cycle that leaves every frame at 7.0 ran unmapped.
        if (same == n) {
            // Once exchanging has started, an untouched cycle means the mapping was lost.
            ASSERT_EQ(exchanged, 0u) << "a mapped unit stopped exchanging";
            ASSERT_LT(++untouched, 1000000u) << "the mapping never arrived";
            continue;
        }
        for (size_t i = 0; i < n; ++i) {
            // By the pattern at fma(0.5, x, 0.1) above, createAll(R, 0.5, 0.125) gives 0.5 * 0.25
            // + 0.125 = 0.25 left and 0.5 * 0.5 + 0.125 = 0.375 right. Every frame is checked, so
            // a half-mapped cycle fails.
            ASSERT_EQ(output.left()[i], 0.25f) << "cycle " << exchanged << " frame " << i;
            ASSERT_EQ(output.right()[i], 0.375f) << "cycle " << exchanged << " frame " << i;
        }
        ++exchanged;
    }
    // 300 cycles of 64 frames is 19200, and 19200 % 1000 = 200. That total holds only if the first
    // exchanging cycle started at index 0.
    EXPECT_EQ(stream.controlWord(0), float((exchanged * n) % R));
    // Each untouched cycle logged kNotInitialized exactly once.
    EXPECT_EQ(log.count(kNotInitialized), untouched);
}

} // namespace
} // namespace effecttest
