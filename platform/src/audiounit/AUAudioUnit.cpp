// The audio unit base class: render resources, the host-facing render block
// around a subclass's internal render block, and MIDI scheduling.
#include <Platform/AUAudioUnit.h>
#include <Platform/AVAudioUnit.h>

#include "RenderEventQueue.h"
#include "foundation/LogWriter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// Adds nothing to RenderEventQueue. The render block and both MIDI scheduling paths share the one
// instance held in events_.
struct AUAudioUnit::EventQueue : RenderEventQueue {};

namespace {

// Bytes of a message by its status byte (running status is not used here).
size_t midiMessageLength(uint8_t status) {
    // The high nibble picks the length and the channel bits are ignored. For example, 0x93 gives 3
    // and 0xC5 gives 2. Among system messages, 0xF1 and 0xF3 give 2, 0xF2 gives 3, and every other
    // 0xFx, such as 0xF8, gives 1.
    switch (status & 0xF0) {
    case 0xC0:
    case 0xD0: return 2;
    case 0xF0:
        if (status == 0xF1 || status == 0xF3) return 2;
        if (status == 0xF2) return 3;
        return 1;
    default: return 3;
    }
}

} // namespace

// Both bus arrays start empty and are owned by this unit, and inputBusses and outputBusses return
// them. events_ is created here, so it exists before any render or MIDI block can use it.
AUAudioUnit::AUAudioUnit()
    : emptyInputs_(std::make_shared<AUAudioUnitBusArray>(this, AUAudioUnitBusTypeInput, std::vector<AUAudioUnitBusPtr>{})),
      emptyOutputs_(
          std::make_shared<AUAudioUnitBusArray>(this, AUAudioUnitBusTypeOutput, std::vector<AUAudioUnitBusPtr>{})),
      events_(std::make_unique<EventQueue>()) {}

AUAudioUnit::~AUAudioUnit() = default;

// Only stores the description. The options and error arguments are ignored, so this base class
// always succeeds.
bool AUAudioUnit::initWithComponentDescription(const AudioComponentDescription& description, uint32_t,
                                               NSErrorPtr*) {
    componentDescription_ = description;
    return true;
}

void AUAudioUnit::setNames(std::optional<std::string> componentName, std::optional<std::string> audioUnitName,
                           std::optional<std::string> manufacturerName) {
    componentName_ = std::move(componentName);
    audioUnitName_ = std::move(audioUnitName);
    manufacturerName_ = std::move(manufacturerName);
}

// The base unit keeps no state to restore, so the dictionary is ignored.
void AUAudioUnit::setFullState(const PropertyList::Dictionary&) {}

// Guarded by contextNameMutex_, so a name may be set on one thread while another reads it through
// contextName.
void AUAudioUnit::setContextName(std::optional<std::string> name) {
    std::lock_guard lock(contextNameMutex_);
    contextName_ = std::move(name);
}

std::optional<std::string> AUAudioUnit::contextName() const {
    std::lock_guard lock(contextNameMutex_);
    return contextName_;
}

AUAudioUnitBusArrayPtr AUAudioUnit::inputBusses() { return emptyInputs_; }

AUAudioUnitBusArrayPtr AUAudioUnit::outputBusses() { return emptyOutputs_; }

// Buses only hand over formats that have channels and a sample rate.
bool AUAudioUnit::shouldChangeToFormat(const AVAudioFormatPtr& format, AUAudioUnitBus*) { return bool(format); }

// Only raises the flag. Until this is called, the render block returns
// kAudioUnitErr_Uninitialized. While the flag is set, setProperty and a bus's setFormat refuse
// changes.
bool AUAudioUnit::allocateRenderResourcesAndReturnError(NSErrorPtr*) {
    setRenderResourcesAllocated(true);
    return true;
}

void AUAudioUnit::deallocateRenderResources() { setRenderResourcesAllocated(false); }

// A unit that renders nothing of its own gives silence.
AUInternalRenderBlock AUAudioUnit::internalRenderBlock() {
    // Each buffer with data is cleared up to the smaller of its byte size and frames × 4 ×
    // channels, with zero channels counted as one. For example, 256 frames of interleaved stereo
    // need 2048 bytes, so a 4096-byte buffer gets only 2048 zeroed. Buffers without data are
    // skipped.
    return [](AudioUnitRenderActionFlags*, const AudioTimeStamp*, AUAudioFrameCount frames, NSInteger,
              AudioBufferList* output, const AURenderEvent*, const AURenderPullInputBlock*) -> AUAudioUnitStatus {
        for (uint32_t i = 0; i < output->mNumberBuffers; ++i) {
            AudioBuffer& buffer = output->mBuffers[i];
            if (!buffer.mData) continue;
            const size_t bytes = std::min<size_t>(buffer.mDataByteSize,
                                                  size_t(frames) * sizeof(float) * std::max(1u, buffer.mNumberChannels));
            std::memset(buffer.mData, 0, bytes);
        }
        return noErr;
    };
}

// The block keeps the unit alive while a host holds it. Two renders of one
// unit never overlap: the second is refused rather than sharing the unit's
// render state.
AURenderBlock AUAudioUnit::renderBlock() {
    // Lines the unit logs while it renders wait in the log's queue for its
    // writer thread.
    LogWriter::shared().startThread();
    // The subclass's block is fetched once, here. The returned block keeps calling this one for as
    // long as it lives.
    AUInternalRenderBlock internal = internalRenderBlock();
    // Empty when the unit is not owned by a shared_ptr. The block then holds only the raw self
    // pointer and does not keep the unit alive.
    std::shared_ptr<AUAudioUnit> keepAlive = weak_from_this().lock();
    AUAudioUnit* self = this;
    return [self, keepAlive, internal](AudioUnitRenderActionFlags* actionFlags, const AudioTimeStamp* timestamp,
                                       AUAudioFrameCount frameCount, NSInteger outputBusNumber,
                                       AudioBufferList* outputData,
                                       const AURenderPullInputBlock* pullInputBlock) -> AUAudioUnitStatus {
        const RenderThreadScope renderThread;
        // Checked before tryBeginRender, so these early returns never leave a render begun without
        // a matching endRender.
        if (!self->renderResourcesAllocated()) return kAudioUnitErr_Uninitialized;
        if (!timestamp || !outputData) return kAudio_ParamError;
        EventQueue& queue = *self->events_;
        if (!queue.tryBeginRender()) return kAudioUnitErr_CannotDoInCurrentContext;
        // The host's fractional sample time is rounded to the nearest sample, so 1023.6 becomes
        // block start 1024.
        const auto blockStart = AUEventSampleTime(std::llround(timestamp->mSampleTime));
        const AURenderEvent* events = queue.collectDue(blockStart, frameCount);
        // Without an internal block nothing is written to outputData, and the call still reports
        // noErr.
        const AUAudioUnitStatus status =
            internal ? internal(actionFlags, timestamp, frameCount, outputBusNumber, outputData, events, pullInputBlock)
                     : noErr;
        // Reached on every path that began a render, so the next render can begin.
        queue.endRender();
        return status;
    };
}

// Returns an empty block for units that take no MIDI. Messages with a length of zero or less are
// dropped, and the block discards schedule's result.
AUScheduleMIDIEventBlock AUAudioUnit::scheduleMIDIEventBlock() {
    if (!acceptsMIDI()) return {};
    std::shared_ptr<AUAudioUnit> keepAlive = weak_from_this().lock();
    AUAudioUnit* self = this;
    return [self, keepAlive](AUEventSampleTime eventSampleTime, uint8_t cable, NSInteger length,
                             const uint8_t* midiBytes) {
        if (length > 0) self->events_->schedule(eventSampleTime, cable, midiBytes, size_t(length));
    };
}

// The base unit has no view, so the handler always receives null.
void AUAudioUnit::requestViewControllerWithCompletionHandler(AUViewControllerCompletionHandler handler) {
    if (handler) handler(nullptr);
}

// Only the global maximum-frames property is writable. The checks run in a fixed order: property,
// scope, size, then allocation, so an unknown property reports InvalidProperty even while
// resources are allocated. memcpy reads the value without assuming data is aligned.
OSStatus AUAudioUnit::setProperty(uint32_t propertyID, uint32_t scope, uint32_t, const void* data, uint32_t dataSize) {
    if (propertyID != kAudioUnitProperty_MaximumFramesPerSlice) return kAudioUnitErr_InvalidProperty;
    if (scope != kAudioUnitScope_Global) return kAudioUnitErr_InvalidScope;
    if (!data || dataSize != sizeof(uint32_t)) return kAudio_ParamError;
    if (renderResourcesAllocated()) return kAudioUnitErr_Initialized;
    uint32_t frames;
    std::memcpy(&frames, data, sizeof frames);
    setMaximumFramesToRender(frames);
    return noErr;
}

// Null output pointers are skipped, so a caller may ask for only the size or only writability.
OSStatus AUAudioUnit::getPropertyInfo(uint32_t propertyID, uint32_t scope, uint32_t, uint32_t* outDataSize,
                                      bool* outWritable) {
    if (propertyID != kAudioUnitProperty_MaximumFramesPerSlice) return kAudioUnitErr_InvalidProperty;
    if (scope != kAudioUnitScope_Global) return kAudioUnitErr_InvalidScope;
    if (outDataSize) *outDataSize = sizeof(uint32_t);
    if (outWritable) *outWritable = true;
    return noErr;
}

// The caller's size must be at least 4 bytes. On success it is overwritten with exactly 4.
OSStatus AUAudioUnit::getProperty(uint32_t propertyID, uint32_t scope, uint32_t, void* outData, uint32_t* ioDataSize) {
    if (propertyID != kAudioUnitProperty_MaximumFramesPerSlice) return kAudioUnitErr_InvalidProperty;
    if (scope != kAudioUnitScope_Global) return kAudioUnitErr_InvalidScope;
    if (!outData || !ioDataSize || *ioDataSize < sizeof(uint32_t)) return kAudio_ParamError;
    const uint32_t frames = maximumFramesToRender();
    std::memcpy(outData, &frames, sizeof frames);
    *ioDataSize = sizeof frames;
    return noErr;
}

// The data bytes are masked to 7 bits and the length comes from the status byte. For example,
// status 0xC0 sends 2 bytes, so data2 is never delivered. The offset is capped at 0x7FFFFFFF
// before it is added to AUEventSampleTimeImmediate. A refused schedule becomes
// kAudioUnitErr_CannotDoInCurrentContext.
OSStatus AUAudioUnit::musicDeviceMIDIEvent(uint32_t status, uint32_t data1, uint32_t data2,
                                           uint32_t offsetSampleFrame) {
    if (!acceptsMIDI()) return kAudio_UnimplementedError;
    const uint8_t bytes[3] = {uint8_t(status), uint8_t(data1 & 0x7F), uint8_t(data2 & 0x7F)};
    const auto offset = AUEventSampleTime(std::min<uint32_t>(offsetSampleFrame, 0x7FFFFFFF));
    if (!events_->schedule(AUEventSampleTimeImmediate + offset, 0, bytes, midiMessageLength(bytes[0])))
        return kAudioUnitErr_CannotDoInCurrentContext;
    return noErr;
}
