// One hosted plugin instance and everything that belongs to it: the unit, its
// output format, its render buffers, its render timeline, the account of its
// MIDI schedule, its ring stream when it has the host's one stream, and the
// locks around them. Unloading retires it in one step (see AUHostEngine).
// Offline rendering and ring streaming both render through renderFrames,
// which renders each block the way renderBlockInto does, so that a block is
// rendered, counted and handed to its sink the same way whoever asked for it.
//
// Held through std::shared_ptr: a request that works with an instance keeps
// its own reference for as long as it needs it, so an "unload" from another
// connection only takes the entry out of the plugin table and never frees
// the instance under a running render.
//
// Lock order of the host (a thread holding one of these takes only locks
// further down the list, never one above it):
//   1. the engine's plugin table lock and its stream lock: each held for one
//      table or slot operation only; the stream lock is held while an
//      instance's stream slot changes, and takes that slot's lock (1a);
//   1a. an instance's stream slot lock: held to read or change the slot only;
//   2. the stream session lock (AUHostStreamSession::useLock): held by a
//      "render_stream" for its whole request, by a stop while it ends the
//      session;
//   3. this instance's render lock: held by a render from its first block to
//      its last (render, MIDI account, sink), for handing one MIDI message to
//      the unit, and by unloading while it releases the render resources. A
//      render stands aside at its next block boundary for any other thread
//      that waits for the lock, so nobody waits longer than one block.
#pragma once

#include "AUHostConstants.h"
#include "AUHostResult.h"
#include "AURenderSink.h"
#include "MidiScheduleLedger.h"

#include <Platform/AVAudioUnit.h>
#include <Platform/AudioTypes.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

struct AUHostStreamSession;

class LoadedPlugin {
public:
    // The record of an instance whose render resources are allocated; nothing
    // when its render buffers cannot be allocated. At most `maxWaitingMidiEvents`
    // events of clients may wait in its MIDI schedule at a time.
    static std::shared_ptr<LoadedPlugin> create(AVAudioUnitPtr avAudioUnit, AVAudioFormatPtr format,
                                                size_t maxWaitingMidiEvents);
    ~LoadedPlugin();
    LoadedPlugin(const LoadedPlugin&) = delete;
    LoadedPlugin& operator=(const LoadedPlugin&) = delete;

    const AVAudioUnitPtr& avAudioUnit() const { return avAudioUnit_; }
    const AUAudioUnitPtr& audioUnit() const { return audioUnit_; }
    const AVAudioFormatPtr& format() const { return format_; }
    // Why the unit stopped working for good (its plugin process ended or
    // hung), or nothing. Every request to a failed instance fails with it
    // until the instance is unloaded or replaced by a new load of its id.
    NSErrorPtr failure() const { return audioUnit_ ? audioUnit_->invalidationError() : nullptr; }

    // Sample time of the next frame this instance renders (its render timeline).
    uint64_t streamSampleTime() const { return streamSampleTime_.load(); }
    void setStreamSampleTime(uint64_t sampleTime) { streamSampleTime_.store(sampleTime); }

    // --- Rendering -----------------------------------------------------------
    // Renders `frames` frames in blocks of at most 512 into the sink, block
    // n + 1 at sample time origin + (offset + frames before it), the sum of
    // frames converted to double before the addition. beforeBlock(framesDone)
    // is called before each block, with the render lock held by the calling
    // thread (it may hand MIDI to this instance, which takes the lock again);
    // false stops the render there. Completed with the frames; stopped(frames
    // so far, why) when the unit's render fails (the error carries its
    // status) or beforeBlock says stop (no error); failed when the sink
    // cannot take a block. A template, so that the per-block call to
    // beforeBlock is a direct (usually inlined) one.
    template <class BeforeBlock>
    AUHostResult renderFrames(AURenderSink& sink, uint64_t frames, double origin, uint64_t offset,
                              BeforeBlock&& beforeBlock);
    AUHostResult renderFrames(AURenderSink& sink, uint64_t frames, double origin, uint64_t offset) {
        return renderFrames(sink, frames, origin, offset, [](uint64_t) { return true; });
    }
    // Renders one block (at most 512 frames) into the instance's buffers and
    // hands it to the sink when it rendered: completed(frames); stopped(0,
    // error with the render status) when the render call failed; failed with
    // the sink's error when the sink could not take the block.
    AUHostResult renderBlockInto(AURenderSink& sink, AUAudioFrameCount frames, double sampleTime);
    // Waits while an unload is releasing the render resources, then holds the
    // render lock. A render holds it from block to block and stands aside at
    // the next block boundary while anyone else waits for it, so an unload is
    // never starved by a long render, and the render's next block finds the
    // render resources gone. The lock is recursive: the thread that renders
    // may hand MIDI to the instance between its blocks.
    using RenderLock = std::unique_lock<std::recursive_mutex>;
    RenderLock lockForRendering();

    // --- MIDI ----------------------------------------------------------------
    bool takesMIDI() const { return bool(schedule_); }
    // One of the host's own messages (note-on, note-off, all sound off of a
    // render) at the start of the next render call. Room for these is always
    // kept: clients can never fill the schedule up to them.
    void sendHostMIDI(uint8_t status, uint8_t data1, uint8_t data2);
    // A client's message at the start of the next render call, or at an
    // absolute sample time. Failed (nothing sent) when the client events that
    // already wait fill the room clients have; completed(1) when handed to the
    // unit. A unit that takes no MIDI takes nothing: completed(0).
    AUHostResult sendClientMIDI(uint8_t status, uint8_t data1, uint8_t data2);
    AUHostResult scheduleClientMIDI(AUEventSampleTime time, uint8_t status, uint8_t data1, uint8_t data2);
    // Events handed over that the unit has not taken yet.
    size_t waitingMidiEvents();
    size_t maxWaitingMidiEvents() const { return maxWaitingMidiEvents_; }

    // --- Its stream -----------------------------------------------------------
    // The ring stream this instance renders into when it has the host's one
    // stream, or nothing. Any thread. Changed only by the engine, under its
    // stream lock, which keeps the stream one for the whole host.
    std::shared_ptr<AUHostStreamSession> stream() const;
    void attachStream(std::shared_ptr<AUHostStreamSession> session);
    std::shared_ptr<AUHostStreamSession> takeStream();

    // --- Unloading -----------------------------------------------------------
    // Marks the instance as leaving (no stream is attached to it any more)
    // and hands over the stream it had, for the engine to stop. Under the
    // engine's stream lock.
    std::shared_ptr<AUHostStreamSession> retire();
    // Unloading has begun: renders and streams that still hold the instance
    // end, and say so.
    bool retired() const { return retired_.load(); }
    // Waits for the block in progress (on any connection), then releases the
    // unit's render resources; renders that go on find them gone.
    void releaseRenderResources();

    LoadedPlugin(AVAudioUnitPtr avAudioUnit, AVAudioFormatPtr format, AudioBufferList* buffers,
                 size_t maxWaitingMidiEvents);

private:
    // What became of one block: the unit's render status (noErr when it
    // rendered), and the sink's error when the sink could not take it.
    struct BlockOutcome {
        AUAudioUnitStatus status = noErr;
        NSErrorPtr sinkError;
    };
    // The work of renderBlockInto for 1 to 512 frames, without building a
    // result: the loop of renderFrames calls this once per block.
    BlockOutcome renderOneBlock(AURenderSink& sink, AUAudioFrameCount frames, double sampleTime);
    static NSErrorPtr renderError(AUAudioUnitStatus status);

    AUHostResult handOver(AUEventSampleTime time, const uint8_t (&bytes)[3], size_t room);
    void waitWhileUnloading() const;
    // Takes the render lock; a thread that has to wait for it says so, and a
    // render holding it lets it in at its next block boundary.
    RenderLock takeRenderLock();
    // Between two blocks of a render: lets in whoever waits for the lock and
    // takes it back after them. One relaxed load when nobody waits.
    void standAsideIfWanted(RenderLock& locked);

    AVAudioUnitPtr avAudioUnit_;
    AUAudioUnitPtr audioUnit_;
    AVAudioFormatPtr format_;
    AURenderBlock renderBlock_;
    AUScheduleMIDIEventBlock schedule_;
    std::atomic<uint64_t> streamSampleTime_{0};

    // Guards the buffers, the render block's use and the MIDI account.
    std::recursive_mutex renderLock_;
    // Threads waiting for renderLock_, and how many times one of them got it
    // (what a render that stood aside waits for).
    std::atomic<uint32_t> lockWaiters_{0};
    std::atomic<uint32_t> waitersLetIn_{0};
    // Two channels of 512 frames, rendered into block after block.
    AudioBufferList* buffers_;
    MidiScheduleLedger midi_;
    size_t maxWaitingMidiEvents_;

    enum : int { kLoaded, kUnloading, kUnloaded };
    std::atomic<int> unloadState_{kLoaded};
    std::atomic<bool> retired_{false};

    mutable std::mutex streamSlotLock_;
    std::shared_ptr<AUHostStreamSession> stream_;
};
using LoadedPluginPtr = std::shared_ptr<LoadedPlugin>;

template <class BeforeBlock>
AUHostResult LoadedPlugin::renderFrames(AURenderSink& sink, uint64_t frames, double origin, uint64_t offset,
                                        BeforeBlock&& beforeBlock) {
    // Taking the lock costs atomic operations: it is taken once for the whole
    // render, not once per block.
    RenderLock locked = lockForRendering();
    uint64_t done = 0;
    while (done < frames) {
        standAsideIfWanted(locked);
        if (!beforeBlock(done)) return AUHostResult::stopped(done);
        const auto blockFrames = AUAudioFrameCount(std::min<uint64_t>(frames - done, kRenderBlockFrames));
        BlockOutcome block = renderOneBlock(sink, blockFrames, origin + double(offset + done));
        if (block.sinkError) return AUHostResult::failed(std::move(block.sinkError), done);
        if (block.status != noErr) return AUHostResult::stopped(done, renderError(block.status));
        done += blockFrames;
    }
    return AUHostResult::completed(done);
}
