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

AUHostResult LoadedPlugin::renderFrames(AURenderSink& sink, uint64_t frames, double origin, uint64_t offset,
                                        const BeforeBlock& beforeBlock) {
    uint64_t done = 0;
    while (done < frames) {
        if (beforeBlock && !beforeBlock(done)) return AUHostResult::stopped(done);
        const auto blockFrames = AUAudioFrameCount(std::min<uint64_t>(frames - done, kRenderBlockFrames));
        const AUHostResult block = renderBlockInto(sink, blockFrames, origin + double(offset + done));
        if (!block.ok()) return AUHostResult::failed(block.error(), done);
        if (!block.isCompleted()) return AUHostResult::stopped(done, block.error());
        done += blockFrames;
    }
    return AUHostResult::completed(done);
}

AUHostResult LoadedPlugin::renderBlockInto(AURenderSink& sink, AUAudioFrameCount frames, double sampleTime) {
    frames = std::min(frames, kRenderBlockFrames);
    const auto locked = lockForRendering();
    const uint32_t byteSize = frames * sizeof(float);
    for (uint32_t b = 0; b < buffers_->mNumberBuffers && b < kHostChannels; ++b) {
        AudioBuffer& buffer = buffers_->mBuffers[b];
        buffer.mDataByteSize = byteSize;
        std::memset(buffer.mData, 0, byteSize);
    }
    AudioUnitRenderActionFlags flags = 0;
    AudioTimeStamp timeStamp{};
    timeStamp.mSampleTime = sampleTime;
    timeStamp.mFlags = kAudioTimeStampSampleTimeValid;
    const AUAudioUnitStatus status =
        renderBlock_ ? renderBlock_(&flags, &timeStamp, frames, 0, buffers_, nullptr) : kAudioUnitErr_Uninitialized;
    if (status != noErr)
        return AUHostResult::stopped(0, makeError(NSOSStatusErrorDomain, status,
                                                  "AU render failed: " + std::to_string(status)));
    // The unit took every event due before the end of this block.
    midi_.blockRendered(AUEventSampleTime(std::llround(sampleTime)), frames);
    if (NSErrorPtr error = sink.writeBlock(buffers_, frames, sampleTime)) return AUHostResult::failed(error);
    return AUHostResult::completed(frames);
}

std::unique_lock<std::mutex> LoadedPlugin::lockForRendering() {
    waitWhileUnloading();
    return std::unique_lock(renderLock_);
}

void LoadedPlugin::waitWhileUnloading() const {
    if (unloadState_.load(std::memory_order_acquire) == kUnloading) unloadState_.wait(kUnloading);
}

// ---------------------------------------------------------------------------
// MIDI

void LoadedPlugin::sendHostMIDI(uint8_t status, uint8_t data1, uint8_t data2) {
    if (!schedule_) return;
    const uint8_t bytes[3] = {status, data1, data2};
    std::lock_guard locked(renderLock_);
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
    std::lock_guard locked(renderLock_);
    if (midi_.waiting() >= room)
        return AUHostResult::failed(AUHostEngineError(
            AUHostEngineErrorMidiScheduleFull,
            "MIDI schedule full: " + std::to_string(room) + " events are waiting for the plugin to render them"));
    schedule_(time, 0, 3, bytes);
    if (time == AUEventSampleTimeImmediate)
        midi_.addImmediate();
    else
        midi_.add(time);
    return AUHostResult::completed(1);
}

size_t LoadedPlugin::waitingMidiEvents() {
    std::lock_guard locked(renderLock_);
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
    retired_.store(true);
    return takeStream();
}

void LoadedPlugin::releaseRenderResources() {
    unloadState_.store(kUnloading, std::memory_order_release);
    {
        std::lock_guard locked(renderLock_);
        if (audioUnit_) audioUnit_->deallocateRenderResources();
    }
    unloadState_.store(kUnloaded, std::memory_order_release);
    unloadState_.notify_all();
}
