// One hosted plugin instance and everything that belongs to it: the unit, its
// output format, its render buffers, its render timeline, the account of its
// MIDI schedule and the locks around them. Offline rendering and ring
// streaming both render through renderFrames, which renders each block with
// renderBlockInto, so that a block is rendered, counted and handed to its
// sink the same way whoever asked for it.
//
// Held through std::shared_ptr: a request that works with an instance keeps
// its own reference for as long as it needs it, so an "unload" from another
// connection only takes the entry out of the plugin table and never frees
// the instance under a running render.
//
// Lock order of the host (a thread holding one of these takes only locks
// further down the list, never one above it):
//   1. the engine's plugin table lock and its stream slot lock: each held for
//      one table or slot operation only, never while taking another lock;
//   2. the stream session lock (AUHostStreamSession::useLock): held by a
//      "render_stream" for its whole request, by a stop while it ends the
//      session;
//   3. this instance's render lock: held for one block (render, MIDI account,
//      sink), for handing one MIDI message to the unit, and by unloading while
//      it releases the render resources.
#pragma once

#include "AUHostResult.h"
#include "AURenderSink.h"
#include "MidiScheduleLedger.h"

#include <Platform/AVAudioUnit.h>
#include <Platform/AudioTypes.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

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
    // Called before each block with the frames done so far; false stops the
    // render there.
    using BeforeBlock = std::function<bool(uint64_t framesDone)>;
    // Renders `frames` frames in blocks of at most 512 into the sink, block
    // n + 1 at sample time origin + (offset + frames before it), the sum of
    // frames converted to double before the addition. Completed with the
    // frames; stopped(frames so far, why) when the unit's render fails (the
    // error carries its status) or beforeBlock says stop (no error); failed
    // when the sink cannot take a block.
    AUHostResult renderFrames(AURenderSink& sink, uint64_t frames, double origin, uint64_t offset,
                              const BeforeBlock& beforeBlock = {});
    // Renders one block (at most 512 frames) into the instance's buffers and
    // hands it to the sink when it rendered: completed(frames); stopped(0,
    // error with the render status) when the render call failed; failed with
    // the sink's error when the sink could not take the block.
    AUHostResult renderBlockInto(AURenderSink& sink, AUAudioFrameCount frames, double sampleTime);
    // Waits while an unload is releasing the render resources, then holds the
    // render lock. A render takes it once per block; while an unload waits for
    // it the render stands aside, so the unload is never starved by a long
    // render, and the render's next block finds the render resources gone.
    std::unique_lock<std::mutex> lockForRendering();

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

    // --- Unloading -----------------------------------------------------------
    // Waits for the block in progress (on any connection), then releases the
    // unit's render resources; renders that go on find them gone.
    void releaseRenderResources();

    LoadedPlugin(AVAudioUnitPtr avAudioUnit, AVAudioFormatPtr format, AudioBufferList* buffers,
                 size_t maxWaitingMidiEvents);

private:
    AUHostResult handOver(AUEventSampleTime time, const uint8_t (&bytes)[3], size_t room);
    void waitWhileUnloading() const;

    AVAudioUnitPtr avAudioUnit_;
    AUAudioUnitPtr audioUnit_;
    AVAudioFormatPtr format_;
    AURenderBlock renderBlock_;
    AUScheduleMIDIEventBlock schedule_;
    std::atomic<uint64_t> streamSampleTime_{0};

    // Guards the buffers, the render block's use and the MIDI account.
    std::mutex renderLock_;
    // Two channels of 512 frames, rendered into block after block.
    AudioBufferList* buffers_;
    MidiScheduleLedger midi_;
    size_t maxWaitingMidiEvents_;

    enum : int { kLoaded, kUnloading, kUnloaded };
    std::atomic<int> unloadState_{kLoaded};
};
using LoadedPluginPtr = std::shared_ptr<LoadedPlugin>;
