// Rendering an LV2 instrument allocates nothing on our side: MIDI into the
// atom sequence, parameter values handed over, work scheduled and answered.
// Counted on every thread of this test program.
#include "AllocationCount.h"
#include "ProbeUnit.h"
#include "WaitUntil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace lv2probe;
using testsupport::beginCountingAllocations;
using testsupport::CountedThreads;
using testsupport::endCountingAllocations;

// The probe renders 64 blocks while note-ons, note-offs, gain changes and, every eighth block, the
// control change named `work` are fed in. Allocations on every thread are counted only across that
// loop, and afterwards the test waits for the answers to the work.
TEST(LV2Allocation, RenderingWithEventsParametersAndWorkAllocatesNothing) {
    Probe probe;
    ASSERT_TRUE(probe.ok());
    const AURenderBlock& render = probe.renderBlock();
    const auto schedule = probe.unit().scheduleMIDIEventBlock();
    AUParameter* gain = probe.unit().parameterTree()->parameterWithAddress(1).get();
    // Sized for the longest block, 4096 + 512 frames, so one pair of buffers serves both block
    // lengths.
    std::vector<float> left(4096 + 512), right(4096 + 512);
    std::vector<uint8_t> storage(audioBufferListSize(2));
    auto* list = reinterpret_cast<AudioBufferList*>(storage.data());
    AudioTimeStamp timestamp;
    timestamp.mFlags = kAudioTimeStampSampleTimeValid;
    // Each call sets both buffer descriptors for this block's length, at 4 bytes per float frame:
    // 512 frames give 2048 bytes.
    auto renderAt = [&](AUEventSampleTime time, uint32_t frames) {
        list->mNumberBuffers = 2;
        list->mBuffers[0] = {1, frames * 4, left.data()};
        list->mBuffers[1] = {1, frames * 4, right.data()};
        timestamp.mSampleTime = double(time);
        AudioUnitRenderActionFlags flags = 0;
        return render(&flags, &timestamp, frames, 0, list, nullptr);
    };
    // One render before counting starts, so whatever the first render does is kept out of the
    // counted window.
    ASSERT_EQ(renderAt(0, 512), noErr);

    beginCountingAllocations(CountedThreads::All);
    AUEventSampleTime time = 512;
    OSStatus status = noErr;
    // The loop stops at the first failing render; the status is only checked after counting has
    // ended.
    for (int block = 0; block < 64 && status == noErr; ++block) {
        const uint8_t on[3] = {0x90, uint8_t(40 + block), 100}, off[3] = {0x80, uint8_t(40 + block), 0},
                      work[3] = {0xB0, 22, uint8_t(block)};
        // The note-on moves 7 frames per block: block 63 puts it at frame 441, still inside a
        // 512-frame block.
        schedule(time + block * 7, 0, 3, on);
        schedule(time + 300, 0, 3, off);
        // Blocks 0, 8, …, 56 send this message, eight in all, which is the number of responses
        // expected below.
        if (block % 8 == 0) schedule(time + 100, 0, 3, work);
        gain->setValue(float(block % 10) / 10.0f);
        // Every eighth render is longer than the plugin's maximum: run in parts.
        const uint32_t frames = block % 8 == 7 ? 4096 + 512 : 512;
        status = renderAt(time, frames);
        time += frames;
        std::this_thread::sleep_for(std::chrono::microseconds(200));  // let work come back
    }
    // The count is taken before any EXPECT runs, so a failure message's own allocations are not
    // included.
    const long allocations = endCountingAllocations();
    EXPECT_EQ(status, noErr);
    EXPECT_EQ(allocations, 0);
    // Every piece of work came back (the last ones may still be on their way).
    testsupport::waitUntil([&] {
        // Each try renders another block, so answers that arrive late are still picked up. A
        // failed render also ends the wait, and the ASSERT below then reports it.
        if (probe.lines("response").size() >= 8) return true;
        status = renderAt(time, 512);
        time += 512;
        return status != noErr;
    });
    ASSERT_EQ(status, noErr);
    // Exactly eight: no piece of work is answered twice.
    EXPECT_EQ(probe.lines("response").size(), 8u);
}

// Outputs past the main pair are mixed in from buffers made with the unit.
TEST(LV2Allocation, MixingFurtherOutputsAllocatesNothing) {
    Probe probe("Sorvane Grouped Outputs");
    ASSERT_TRUE(probe.ok());
    const AURenderBlock& render = probe.renderBlock();
    const auto schedule = probe.unit().scheduleMIDIEventBlock();
    std::vector<float> left(4096 + 512), right(4096 + 512);
    std::vector<uint8_t> storage(audioBufferListSize(2));
    auto* list = reinterpret_cast<AudioBufferList*>(storage.data());
    AudioTimeStamp timestamp;
    timestamp.mFlags = kAudioTimeStampSampleTimeValid;

    beginCountingAllocations(CountedThreads::All);
    AUEventSampleTime time = 0;
    OSStatus status = noErr;
    for (int block = 0; block < 16 && status == noErr; ++block) {
        const uint8_t on[3] = {0x90, 60, 100}, off[3] = {0x80, 60, 0};
        schedule(time + 10, 0, 3, on);
        schedule(time + 400, 0, 3, off);
        // Every fourth block is 4608 frames, longer than the plugin's maximum, so the outputs past
        // the main pair are mixed over several parts.
        const uint32_t frames = block % 4 == 3 ? 4096 + 512 : 512;
        list->mNumberBuffers = 2;
        list->mBuffers[0] = {1, frames * 4, left.data()};
        list->mBuffers[1] = {1, frames * 4, right.data()};
        timestamp.mSampleTime = double(time);
        AudioUnitRenderActionFlags flags = 0;
        status = render(&flags, &timestamp, frames, 0, list, nullptr);
        time += frames;
    }
    const long allocations = endCountingAllocations();
    EXPECT_EQ(status, noErr);
    EXPECT_EQ(allocations, 0);
    // Frame 10 is where the last block's note starts, so this sample must hold the exact mix of
    // the grouped outputs.
    EXPECT_EQ(left[10], float(1 + 8 + 16 + 32 + 128 + 256) / 2048);
}

}  // namespace
