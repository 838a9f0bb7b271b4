// Rendering and scheduling allocate nothing: counted on every thread of this
// test program.
#include "AllocationCount.h"
#include "PlatformTestSupport.h"

#include <atomic>
#include <new>
#include <thread>

using testsupport::beginCountingAllocations;
using testsupport::CountedThreads;
using testsupport::endCountingAllocations;

// Without this the tests below could pass because nothing is counted.
TEST(Allocation, TheCounterSeesAllocationsOfEveryThread) {
    // Called through a volatile pointer so that the compiler cannot drop it.
    void* (*volatile allocate)(size_t) = &::operator new;
    // Keeps the other thread from allocating until counting has begun.
    std::atomic<bool> go{false};
    std::thread other([&] {
        while (!go) std::this_thread::yield();
        ::operator delete(allocate(16));
    });
    // Counts allocations on every thread, not only this one.
    beginCountingAllocations(CountedThreads::All);
    go = true;
    other.join();
    // At least one rather than exactly one, since other allocations made in the window are counted
    // too.
    EXPECT_GE(endCountingAllocations(), 1);
}

TEST(Allocation, SchedulingAndRenderingThePlatformSynthAllocateNothing) {
    for (const AudioComponentDescription& description : {describe("aumu", "dls ", "appl"),
                                                         describe("aumu", "msyn", "appl")}) {
        // Both platform synths must pass.
        const Instantiation made = instantiate(description);
        ASSERT_TRUE(made.unit);
        const auto unit = made.unit->auAudioUnit();
        NSErrorPtr error;
        ASSERT_TRUE(unit->allocateRenderResourcesAndReturnError(&error));
        const auto midi = unit->scheduleMIDIEventBlock();
        AudioUnit handle = made.unit->audioUnit();
        BlockRenderer renderer(unit, 512);
        // One block before counting lets the output buffers reach their size.
        ASSERT_EQ(renderer.renderBlock(512), noErr); // output vectors reach their size
        renderer.clearOutput();

        beginCountingAllocations(CountedThreads::All);
        OSStatus status = noErr;
        // Stops at the first failing render. In block 10: program 80 at once, note 46 at
        // sampleTime + 70, and a note-off for 41 through the unit handle; offsets stay within
        // 0..441, inside the 512-frame block.
        for (int block = 0; block < 64 && status == noErr; ++block) {
            const uint8_t program[2] = {0xC0, uint8_t(block * 8 % 128)};
            midi(AUEventSampleTimeImmediate, 0, 2, program);
            const uint8_t note[3] = {0x90, uint8_t(36 + block), 100};
            midi(renderer.sampleTime() + block * 7, 0, 3, note);
            MusicDeviceMIDIEvent(handle, 0x80, uint32_t(36 + block / 2), 0, 5);
            status = renderer.renderBlock(512);
            renderer.clearOutput();
        }
        const long allocations = endCountingAllocations();
        EXPECT_EQ(status, noErr);
        EXPECT_EQ(allocations, 0);
    }
}
