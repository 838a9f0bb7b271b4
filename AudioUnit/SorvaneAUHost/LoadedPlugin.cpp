/*
 * Implements one hosted instance: its creation with render buffers, block rendering under a
 * recursive render lock, MIDI hand-over with a ledger of waiting events, its stream slot, and
 * unloading. Renders take the lock through lockForRendering, which first waits out an unload.
 * Other threads use takeRenderLock, which counts them as waiters, so a render holding the lock
 * lets them in at its next block boundary.
 */
#include "LoadedPlugin.h"

#include "AUHostConstants.h"
#include "AUHostEngine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

std::shared_ptr<LoadedPlugin> LoadedPlugin::create(AVAudioUnitPtr avAudioUnit, AVAudioFormatPtr format,
                                                   size_t maxWaitingMidiEvents) {
    AudioBufferList* buffers = AUHostEngine::allocateBufferListWithChannels(kHostChannels, kRenderBlockFrames);
    // A failed buffer allocation yields no instance rather than one without buffers.
    if (!buffers) return nullptr;
    return std::make_shared<LoadedPlugin>(std::move(avAudioUnit), std::move(format), buffers, maxWaitingMidiEvents);
}

LoadedPlugin::LoadedPlugin(AVAudioUnitPtr avAudioUnit, AVAudioFormatPtr format, AudioBufferList* buffers,
                           size_t maxWaitingMidiEvents)
    : avAudioUnit_(std::move(avAudioUnit)),
      audioUnit_(avAudioUnit_ ? avAudioUnit_->auAudioUnit() : nullptr),
      format_(std::move(format)),
      buffers_(buffers),
      // The host's own messages come on top of the clients' events.
      midi_(maxWaitingMidiEvents + 8),
      maxWaitingMidiEvents_(maxWaitingMidiEvents) {
    if (audioUnit_) {
        renderBlock_ = audioUnit_->renderBlock();
        schedule_ = audioUnit_->scheduleMIDIEventBlock();
    }
}

LoadedPlugin::~LoadedPlugin() { AUHostEngine::freeBufferList(buffers_, kHostChannels); }

// ---------------------------------------------------------------------------
// Rendering

AUHostResult LoadedPlugin::renderBlockInto(AURenderSink& sink, AUAudioFrameCount frames, double sampleTime) {
    // Longer requests are cut to one block: a request for 2000 frames renders 512, and the result
    // reports 512.
    frames = std::min(frames, kRenderBlockFrames);
    const RenderLock locked = lockForRendering();
    BlockOutcome block = renderOneBlock(sink, frames, sampleTime);
    if (block.sinkError) return AUHostResult::failed(std::move(block.sinkError));
    if (block.status != noErr) return AUHostResult::stopped(0, renderError(block.status));
    return AUHostResult::completed(frames);
}

NSErrorPtr LoadedPlugin::renderError(AUAudioUnitStatus status) {
    return makeError(NSOSStatusErrorDomain, status, "AU render failed: " + std::to_string(status));
}

// Everything here runs once per block of every render (render lock held):
// only what the block needs, nothing that can be settled once per render.
LoadedPlugin::BlockOutcome LoadedPlugin::renderOneBlock(AURenderSink& sink, AUAudioFrameCount frames,
                                                        double sampleTime) {
    BlockOutcome outcome;
    if (!renderBlock_) {
        outcome.status = kAudioUnitErr_Uninitialized;
        return outcome;
    }
    // The list always holds the two buffers made with the instance.
    const uint32_t byteSize = frames * sizeof(float);
    for (uint32_t b = 0; b < kHostChannels; ++b) {
        AudioBuffer& buffer = buffers_->mBuffers[b];
        buffer.mDataByteSize = byteSize;
        std::memset(buffer.mData, 0, byteSize);
    }
    AudioUnitRenderActionFlags flags = 0;
    AudioTimeStamp timeStamp{};
    timeStamp.mSampleTime = sampleTime;
    timeStamp.mFlags = kAudioTimeStampSampleTimeValid;
    outcome.status = renderBlock_(&flags, &timeStamp, frames, 0, buffers_, nullptr);
    if (outcome.status != noErr) return outcome;
    // The unit took every event due before the end of this block.
    midi_.blockRenderedAt(sampleTime, frames);
    outcome.sinkError = sink.writeBlock(buffers_, frames, sampleTime);
    return outcome;
}

LoadedPlugin::RenderLock LoadedPlugin::lockForRendering() {
    waitWhileUnloading();
    return takeRenderLock();
}

LoadedPlugin::RenderLock LoadedPlugin::takeRenderLock() {
    RenderLock locked(renderLock_, std::try_to_lock);
    // The lock was free, or this thread already held it (it is recursive), so no counting is
    // needed.
    if (locked.owns_lock()) return locked;
    // Counted as a waiter before blocking, so a render holding the lock sees it in
    // standAsideIfWanted.
    lockWaiters_.fetch_add(1);
    locked.lock();
    lockWaiters_.fetch_sub(1);
    // Counted only once the lock is held; a render that stood aside waits for this change.
    waitersLetIn_.fetch_add(1);
    waitersLetIn_.notify_all();
    return locked;
}

void LoadedPlugin::standAsideIfWanted(RenderLock& locked) {
    if (lockWaiters_.load(std::memory_order_relaxed) == 0) return;
    // Nobody can get the lock before it is let go here, so the count read
    // now changes only once a waiter has it.
    const uint32_t letIn = waitersLetIn_.load();
    locked.unlock();
    // Returns once waitersLetIn_ differs from the value read, that is, once some waiter has had
    // the lock.
    waitersLetIn_.wait(letIn);
    // Comes back through lockForRendering, so a render that yielded to an unload waits for the
    // unload to finish.
    locked = lockForRendering();
}

void LoadedPlugin::waitWhileUnloading() const {
    // Only kUnloading blocks. After kUnloaded the check passes at once, and the render finds the
    // resources gone.
    if (unloadState_.load(std::memory_order_acquire) == kUnloading) unloadState_.wait(kUnloading);
}

// ---------------------------------------------------------------------------
// MIDI

void LoadedPlugin::sendHostMIDI(uint8_t status, uint8_t data1, uint8_t data2) {
    if (!schedule_) return;
    const uint8_t bytes[3] = {status, data1, data2};
    // Host messages skip the room check that handOver makes for clients.
    const RenderLock locked = takeRenderLock();
    schedule_(AUEventSampleTimeImmediate, 0, 3, bytes);
    midi_.addImmediate();
}

AUHostResult LoadedPlugin::sendClientMIDI(uint8_t status, uint8_t data1, uint8_t data2) {
    return handOver(AUEventSampleTimeImmediate, {status, data1, data2}, maxWaitingMidiEvents_);
}

AUHostResult LoadedPlugin::scheduleClientMIDI(AUEventSampleTime time, uint8_t status, uint8_t data1,
                                              uint8_t data2) {
    return handOver(time, {status, data1, data2}, maxWaitingMidiEvents_);
}

AUHostResult LoadedPlugin::handOver(AUEventSampleTime time, const uint8_t (&bytes)[3], size_t room) {
    if (!schedule_) return AUHostResult::completed(0);
    const RenderLock locked = takeRenderLock();
    // Room counts every waiting event: with room 64 and 64 events waiting, the client gets an
    // error and the unit gets nothing.
    if (midi_.waiting() >= room)
        return AUHostResult::failed(AUHostEngineError(
            AUHostEngineErrorMidiScheduleFull,
            "MIDI schedule full: " + std::to_string(room) + " events are waiting for the plugin to render them"));
    schedule_(time, 0, 3, bytes);
    // Immediate events are counted apart and timed ones by their sample time, so the ledger can
    // tell which ones a rendered block has used up.
    if (time == AUEventSampleTimeImmediate)
        midi_.addImmediate();
    else
        midi_.add(time);
    return AUHostResult::completed(1);
}

size_t LoadedPlugin::waitingMidiEvents() {
    const RenderLock locked = takeRenderLock();
    return midi_.waiting();
}

// ---------------------------------------------------------------------------
// Its stream

std::shared_ptr<AUHostStreamSession> LoadedPlugin::stream() const {
    std::lock_guard locked(streamSlotLock_);
    return stream_;
}

void LoadedPlugin::attachStream(std::shared_ptr<AUHostStreamSession> session) {
    std::lock_guard locked(streamSlotLock_);
    stream_ = std::move(session);
}

std::shared_ptr<AUHostStreamSession> LoadedPlugin::takeStream() {
    std::lock_guard locked(streamSlotLock_);
    return std::move(stream_);
}

// ---------------------------------------------------------------------------
// Unloading

std::shared_ptr<AUHostStreamSession> LoadedPlugin::retire() {
    // Marked before the stream is taken, so retired() is already true when the engine stops that
    // stream.
    retired_.store(true);
    return takeStream();
}

void LoadedPlugin::releaseRenderResources() {
    // Set before taking the lock, so renders that start now wait in waitWhileUnloading instead of
    // competing for the lock. A render in progress sees this thread as a waiter and stands aside.
    unloadState_.store(kUnloading, std::memory_order_release);
    {
        const RenderLock locked = takeRenderLock();
        if (audioUnit_) audioUnit_->deallocateRenderResources();
    }
    unloadState_.store(kUnloaded, std::memory_order_release);
    // Wakes every thread waiting in waitWhileUnloading.
    unloadState_.notify_all();
}
