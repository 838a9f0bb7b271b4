// Render cycles through the shared files, the render block's checks, and the
// formats the unit takes.
#include "EffectFixture.h"

#include "AllocationCount.h"

#include <cstdlib>
#include <new>

namespace effecttest {
namespace {

// Drives a loaded unit through render cycles against the stream files that a fake application
// names, and checks what each cycle leaves behind. Each cycle mixes the gain-scaled input with the
// "_out" ring, writes the summed input into the "_in" ring, and publishes the ring position it
// reached in control word 0; the gain comes from control word 2. The tests also pin the order of
// the render block's refusals, the frame limit set by the input buffers, the restart at index 0
// after each allocation, and that no cycle allocates. The last suite proposes formats on both
// busses and reads back what was logged and kept.
std::vector<float> ramp(size_t n, float start, float step) {
    std::vector<float> values(n);
    for (size_t i = 0; i < n; ++i) values[i] = start + step * float(i);
    return values;
}

// Every test here calls mapStream first, because it is what creates app, unit and render.
class ExchangeTest : public EffectTest {
protected:
    // A unit mapped to a stream of `ringLength` samples whose "_out" ring
    // holds `fromApplication` (or 0.001 * k when empty) and whose gain is `gain`.
    void mapStream(size_t ringLength, float gain, std::vector<float> fromApplication = {}) {
        // 0.001 * k gives each ring index its own value, so reading the wrong index shows up as a
        // wrong sample.
        if (fromApplication.empty()) fromApplication = ramp(ringLength, 0.0f, 0.001f);
        stream.createControl(gain);
        stream.createRing("_out", fromApplication);
        stream.createRing("_in", std::vector<float>(ringLength, -9.0f));
        // The files exist before the application answers and the unit is made, so the mapping that
        // createMappedUnit waits for finds them.
        app = std::make_unique<FakeApplication>([this](const HttpRequest&) { return streamReply(); });
        unit = createMappedUnit();
        render = std::make_unique<RenderThread>(unit);
    }

    // The application lives as long as the fixture, so it keeps answering the unit while the tests
    // run.
    std::unique_ptr<FakeApplication> app;
    AUAudioUnitPtr unit;
    std::unique_ptr<RenderThread> render;
};

// R = 1000 with 512-frame cycles: the second cycle wraps and leaves 24.
TEST_F(ExchangeTest, CyclesAdvanceThroughTheRingAndPublishTheReadPosition) {
    const size_t R = 1000;
    const float gain = 0.25f;
    mapStream(R, gain);
    const auto fromApplication = stream.readRing("_out");
    OutputBuffers output;

    struct Cycle {
        std::vector<float> left, right;
        size_t firstIndex;
        float wordZero;
    };
    // The position runs 0 → 512 → 1024, and 1024 % 1000 = 24 is what word 0 holds after the second
    // cycle.
    const Cycle cycles[] = {{ramp(512, 0.5f, 0.01f), ramp(512, -1.0f, 0.002f), 0, 512.0f},
                            {ramp(512, 2.0f, -0.003f), ramp(512, 0.1f, 0.004f), 512, 24.0f}};
    // Starts as "_in" was filled, so indexes that no cycle wrote must still read -9.
    std::vector<float> expectedRing(R, -9.0f);
    for (const Cycle& c : cycles) {
        render->setInput(c.left, c.right);
        // The sentinel at index 512 shows that the cycle wrote exactly 512 frames.
        output.fill(42.0f);
        const CycleResult result = render->render(512, output);
        ASSERT_EQ(result.status, 0);
        // Each cycle pulls its input from the host exactly once.
        EXPECT_EQ(result.pulls, 1);
        for (size_t i = 0; i < 512; ++i) {
            const size_t k = (c.firstIndex + i) % R;
            ASSERT_EQ(output.left()[i], mixed(gain, c.left[i], fromApplication[k])) << i;
            ASSERT_EQ(output.right()[i], mixed(gain, c.right[i], fromApplication[k])) << i;
            expectedRing[k] = c.left[i] + c.right[i];
        }
        EXPECT_EQ(output.left()[512], 42.0f);  // nothing past the cycle's frames
        EXPECT_EQ(stream.controlWord(0), c.wordZero);
        EXPECT_EQ(stream.readRing("_in"), expectedRing);
    }
    // The unit only reads "_out"; a cycle never writes it.
    EXPECT_EQ(stream.readRing("_out"), fromApplication);
    EXPECT_EQ(log.count(kNotInitialized), 0u);
}

// G = 0.5, input (0.2, 0.4), "_out"[k] = 0.1: outputs (0.2, 0.3), "_in"[k] = 0.6.
TEST_F(ExchangeTest, DryGainScalesTheInputBeforeTheApplicationsAudioIsAdded) {
    mapStream(100, 0.5f, std::vector<float>(100, 0.1f));
    render->setInput(std::vector<float>(4, 0.2f), std::vector<float>(4, 0.4f));
    OutputBuffers output;
    ASSERT_EQ(render->render(4, output).status, 0);
    for (int i = 0; i < 4; ++i) {
        EXPECT_FLOAT_EQ(output.left()[i], 0.2f);
        EXPECT_FLOAT_EQ(output.right()[i], 0.3f);
        EXPECT_EQ(output.right()[i], std::fma(0.5f, 0.4f, 0.1f));  // one rounding, not two
        EXPECT_FLOAT_EQ(stream.readRing("_in")[i], 0.6f);
    }
    // Four frames from index 0 leave the read position at 4.
    EXPECT_EQ(stream.controlWord(0), 4.0f);
}

// The gain is read again at the start of every cycle.
TEST_F(ExchangeTest, GainChangesTakeEffectOnTheNextCycle) {
    mapStream(100, 1.0f, std::vector<float>(100, 0.0f));
    render->setInput(std::vector<float>(4, 0.5f), std::vector<float>(4, 0.5f));
    OutputBuffers output;
    for (float gain : {1.0f, 0.0f, 2.0f}) {
        // Word 2 holds the gain; with "_out" all zero, frame 3 is just 0.5 * gain, which gives
        // 0.5, 0 and then 1.
        stream.setControlWord(2, gain);
        ASSERT_EQ(render->render(4, output).status, 0);
        EXPECT_EQ(output.left()[3], gain * 0.5f);
    }
}

TEST_F(ExchangeTest, AZeroFrameCycleOnlyRewritesTheReadPosition) {
    mapStream(1000, 1.0f);
    OutputBuffers output;
    render->setInput(std::vector<float>(512, 1.0f), std::vector<float>(512, 1.0f));

    // The first pass runs on a fresh unit at position 0; the second runs after a 512-frame cycle
    // has moved the position to 512.
    for (float expected : {0.0f, 512.0f}) {
        if (expected != 0.0f) {
            ASSERT_EQ(render->render(512, output).status, 0);
        }
        // Planting 777 shows that a zero-frame cycle rewrites word 0 with the current position
        // instead of leaving it alone.
        stream.setControlWord(0, 777.0f);
        const auto ringBefore = stream.readRing("_in");
        output.fill(5.0f);
        const CycleResult result = render->render(0, output);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(stream.controlWord(0), expected);
        EXPECT_EQ(stream.readRing("_in"), ringBefore);
        EXPECT_EQ(output.left()[0], 5.0f);
    }
}

// 4096 frames fit the input buffers although the unit advertises 2048.
TEST_F(ExchangeTest, FrameCountsUpToTheInputBuffersAreAccepted) {
    mapStream(1000, 1.0f);
    EXPECT_EQ(unit->maximumFramesToRender(), 2048u);
    render->setInput(std::vector<float>(4097, 0.5f), std::vector<float>(4097, 0.5f));
    OutputBuffers output;

    CycleResult accepted = render->render(4096, output);
    EXPECT_EQ(accepted.status, 0);
    // 4096 % 1000 = 96.
    EXPECT_EQ(stream.controlWord(0), 96.0f);

    const auto ringBefore = stream.readRing("_in");
    output.fill(8.0f);
    // One frame past the input buffers: the call is refused before any pull, so it writes neither
    // the ring, the word nor the output.
    CycleResult refused = render->render(4097, output);
    EXPECT_EQ(refused.status, kAudioUnitErr_TooManyFramesToProcess);
    EXPECT_EQ(refused.pulls, 0);
    EXPECT_EQ(log.count("[SORVANE] Frame count exceeds pre-allocated buffer size! (4097 > 4096)"), 1u);
    EXPECT_EQ(stream.controlWord(0), 96.0f);
    EXPECT_EQ(stream.readRing("_in"), ringBefore);
    EXPECT_EQ(output.left()[0], 8.0f);
}

// No input block comes first, then the frame count, then the pull.
TEST_F(ExchangeTest, RenderBlockChecksComeInOrder) {
    mapStream(1000, 1.0f);
    render->setInput(std::vector<float>(8, 0.5f), std::vector<float>(8, 0.5f));
    OutputBuffers output;
    output.fill(6.0f);
    const auto ringBefore = stream.readRing("_in");

    // Without an input connection even 5000 frames give NoConnection and log no frame-count line,
    // so the connection check runs first.
    EXPECT_EQ(render->render(8, output, /*connectInput=*/false).status, kAudioUnitErr_NoConnection);
    EXPECT_EQ(render->render(5000, output, /*connectInput=*/false).status, kAudioUnitErr_NoConnection);
    EXPECT_EQ(log.countStartingWith("[SORVANE] Frame count exceeds"), 0u);

    // A failed pull's status is passed back unchanged, and the pull is counted.
    render->setPullStatus(-50);
    const CycleResult failedPull = render->render(8, output);
    EXPECT_EQ(failedPull.status, -50);
    EXPECT_EQ(failedPull.pulls, 1);
    // An oversized count is refused before the pull is made.
    EXPECT_EQ(render->render(5000, output).pulls, 0);

    EXPECT_EQ(output.left()[0], 6.0f);
    EXPECT_EQ(stream.readRing("_in"), ringBefore);
    // No cycle in this test completed, so the position was never published.
    EXPECT_EQ(stream.controlWord(0), 0.0f);
}

TEST_F(ExchangeTest, EachAllocationStartsAgainAtRingIndexZero) {
    mapStream(1000, 1.0f);
    render->setInput(std::vector<float>(300, 1.0f), std::vector<float>(300, 1.0f));
    OutputBuffers output;
    ASSERT_EQ(render->render(300, output).status, 0);
    EXPECT_EQ(stream.controlWord(0), 300.0f);

    // The old RenderThread is dropped before the resources are deallocated.
    render.reset();
    unit->deallocateRenderResources();
    render = std::make_unique<RenderThread>(unit);  // allocates again
    render->setInput(std::vector<float>(100, 1.0f), std::vector<float>(100, 1.0f));
    ASSERT_EQ(render->render(100, output).status, 0);
    // 100 rather than 400: the new allocation restarted at ring index 0.
    EXPECT_EQ(stream.controlWord(0), 100.0f);
}

TEST_F(ExchangeTest, ARenderCycleAllocatesNothing) {
    // Called through volatile pointers so that the compiler cannot drop them.
    void* (*volatile allocateBytes)(size_t) = &std::malloc;
    void* (*volatile allocateObject)(size_t) = &::operator new;
    // Calibration: two known allocations must be counted, or a zero later on would prove nothing.
    testsupport::beginCountingAllocations();
    std::free(allocateBytes(16));
    ::operator delete(allocateObject(16));
    ASSERT_EQ(testsupport::endCountingAllocations(), 2) << "the allocation counter does not see every allocation";

    mapStream(700, 0.5f);
    render->setInput(std::vector<float>(2048, 0.5f), std::vector<float>(2048, 0.25f));
    OutputBuffers output;
    // On a 700-sample ring the positions run 512, 324, 272, 272 and then 168, so cycles wrap the
    // ring, include a zero-frame cycle and reach the 4096-frame buffer limit.
    for (AUAudioFrameCount frames : {512u, 512u, 2048u, 0u, 4096u}) {
        const CycleResult result = render->render(frames, output);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.allocations, 0) << frames << " frames";
    }
    // With the output buffers detached the unit must serve buffers of its own, and that must not
    // allocate either.
    output.detach();
    EXPECT_EQ(render->render(512, output).allocations, 0) << "serving missing output buffers";
}

// Until the files are mapped every cycle logs that it is not exchanging; the
// line goes to the log's render-thread queue, which allocates nothing either.
TEST_F(EffectTest, AnUnmappedCycleLogsWithoutAllocating) {
    auto unit = harness->createUnit();
    // No application answers, so the unit stays unmapped and every cycle takes the unmapped path.
    ASSERT_TRUE(log.waitForStartOf(kRequestFailed));
    RenderThread render(unit);
    render.setInput(std::vector<float>(64, 0.5f), std::vector<float>(64, 0.25f));
    OutputBuffers output;
    for (int cycle = 0; cycle < 5; ++cycle) {
        const CycleResult result = render.render(64, output);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.allocations, 0) << "cycle " << cycle;
    }
    // One line per unmapped cycle.
    EXPECT_EQ(log.count(kNotInitialized), 5u);
}

// Each of the three logged lines is expected twice, because every case is proposed to both the
// input and the output bus.
struct FormatCase {
    const char* name;
    AVAudioCommonFormat common;
    double sampleRate;
    AVAudioChannelCount channels;
    bool interleaved;
    bool accepted;
    const char* logged[3];
};
void PrintTo(const FormatCase& c, std::ostream* out) { *out << c.name; }

class FormatTest : public EffectTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(FormatTest, OnlyStereoNonInterleavedFloatAt44100IsTaken) {
    const FormatCase& c = GetParam();
    auto unit = harness->createUnit();
    ASSERT_TRUE(unit);
    // The unit declares 2 input and 2 output channels.
    EXPECT_EQ(unit->channelCapabilities(), (std::vector<int>{2, 2}));
    for (auto direction : {AUAudioUnitBusTypeInput, AUAudioUnitBusTypeOutput}) {
        auto format = AVAudioFormat::initWithCommonFormat(c.common, c.sampleRate, c.channels, c.interleaved);
        EXPECT_EQ(WorkstationHarness::proposeFormat(unit, direction, format), c.accepted);
    }
    EXPECT_EQ(log.count(c.logged[0]), 2u);
    EXPECT_EQ(log.count(c.logged[1]), 2u);
    EXPECT_EQ(log.count(c.logged[2]), 2u);

    auto busFormat = unit->outputBusses()->objectAtIndexedSubscript(0)->format();
    // A refused proposal leaves the output bus at 44100.
    EXPECT_EQ(busFormat->sampleRate(), c.accepted ? c.sampleRate : 44100.0);
}

INSTANTIATE_TEST_SUITE_P(
    Proposals, FormatTest,
    ::testing::Values(
        FormatCase{"Stereo44100", AVAudioPCMFormatFloat32, 44100.0, 2, false, true,
                   {"[SORVANE] Format change: channel count = 2", "[SORVANE] Format change: sample rate = 44100.000000",
                    "[SORVANE] Format change: interleaved = 0"}},
        FormatCase{"Stereo48000", AVAudioPCMFormatFloat32, 48000.0, 2, false, false,
                   {"[SORVANE] Format change: channel count = 2", "[SORVANE] Format change: sample rate = 48000.000000",
                    "[SORVANE] Format change: interleaved = 0"}},
        FormatCase{"InterleavedStereo44100", AVAudioPCMFormatFloat32, 44100.0, 2, true, false,
                   {"[SORVANE] Format change: channel count = 2", "[SORVANE] Format change: sample rate = 44100.000000",
                    "[SORVANE] Format change: interleaved = 1"}},
        FormatCase{"Mono44100", AVAudioPCMFormatFloat32, 44100.0, 1, false, false,
                   {"[SORVANE] Format change: channel count = 1", "[SORVANE] Format change: sample rate = 44100.000000",
                    "[SORVANE] Format change: interleaved = 0"}},
        FormatCase{"Int16Stereo44100", AVAudioPCMFormatInt16, 44100.0, 2, false, false,
                   {"[SORVANE] Format change: channel count = 2", "[SORVANE] Format change: sample rate = 44100.000000",
                    "[SORVANE] Format change: interleaved = 0"}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace effecttest
