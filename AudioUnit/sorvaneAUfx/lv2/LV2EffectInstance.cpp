#include "LV2EffectInstance.h"

#include "ExtensionModule.h"

#include <sorvaneAUfxAudioUnit.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr const char* kExtensionModuleFile = SORVANE_FX_MODULE_FILE;

std::string joinedPath(const char* directory, const char* file) {
    std::string path = directory ? directory : "";
    if (!path.empty() && path.back() != '/') path += '/';
    return path + file;
}

} // namespace

AudioComponentDescription LV2EffectInstance::componentDescription() {
    return {kAudioUnitType_Effect, fourCC("sAfx"), fourCC("Quen"), 0, 0};
}

std::unique_ptr<LV2EffectInstance> LV2EffectInstance::instantiate(double sampleRate, const char* bundlePath,
                                                                  const LV2_Feature* const* features) {
    const LV2HostSettings settings = readLV2HostSettings(sampleRate, features);
    if (settings.refusal) {
        NSLog("[SORVANE] LV2 instantiation refused: %s", settings.refusal->c_str());
        return nullptr;
    }

    std::string error;
    const std::string modulePath = joinedPath(bundlePath, kExtensionModuleFile);
    const ExtensionModule* module = ExtensionModule::load(modulePath, &error);
    if (!module) {
        NSLog("[SORVANE] LV2 instantiation failed: cannot load the extension: %s", error.c_str());
        return nullptr;
    }
    std::unique_ptr<AUViewController> controller = module->makePrincipalController();
    auto* factory = dynamic_cast<AUAudioUnitFactory*>(controller.get());
    if (!factory) {
        NSLog("[SORVANE] LV2 instantiation failed: the extension's principal object makes no audio units");
        return nullptr;
    }
    NSErrorPtr unitError;
    AUAudioUnitPtr unit = factory->createAudioUnitWithComponentDescription(componentDescription(), &unitError);
    if (!unit) {
        NSLog("[SORVANE] LV2 instantiation failed: %s",
              unitError ? unitError->localizedDescription.c_str() : "the factory made no unit");
        return nullptr;
    }
    NSLog("[SORVANE] LV2 host: %s", describeLV2HostSettings(settings).c_str());
    return std::unique_ptr<LV2EffectInstance>(new LV2EffectInstance(std::move(controller), std::move(unit)));
}

// The extension's factory makes only sorvaneAUfxAudioUnit. The entry reads
// its properties (inline, from the class's header) and runs none of its code
// but through the platform's unit interface.
LV2EffectInstance::LV2EffectInstance(std::unique_ptr<AUViewController> controller, AUAudioUnitPtr unit)
    : controller_(std::move(controller)), unit_(std::move(unit)),
      effect_(static_cast<sorvaneAUfxAudioUnit*>(unit_.get())), pullInputBlock_(makePullInputBlock()) {
    reinterpret_cast<AudioBufferList*>(outputListStorage_.data())->mNumberBuffers = 2;
}

LV2EffectInstance::~LV2EffectInstance() {
    if (renderBlock_) deactivate();
    // The controller releases the unit with it; a registration still under
    // way keeps the unit until its reply has been handled.
    unit_.reset();
    controller_.reset();
}

void LV2EffectInstance::connectPort(uint32_t port, void* data) {
    if (port >= kPortCount) return;
    ports_[port] = static_cast<float*>(data);
    portsConnected_ = std::all_of(ports_.begin(), ports_.end(), [](const float* buffer) { return buffer != nullptr; });
}

void LV2EffectInstance::activate() {
    NSErrorPtr error;
    if (!unit_->allocateRenderResourcesAndReturnError(&error)) {
        NSLog("[SORVANE] LV2 activation failed: %s", error ? error->localizedDescription.c_str() : "no reason given");
        return;
    }
    renderBlock_ = unit_->renderBlock();
    cycleFrames_ = std::max<uint32_t>(1, std::min(unit_->maximumFramesToRender(), effect_->inputBufferSize()));
    sampleTime_ = 0;
}

void LV2EffectInstance::deactivate() {
    if (!renderBlock_) return;
    renderBlock_ = nullptr;
    unit_->deallocateRenderResources();
}

// The unit pulls the host's input where it lies: its input list is pointed
// at the input ports, nothing is copied.
AURenderPullInputBlock LV2EffectInstance::makePullInputBlock() {
    return [this](AudioUnitRenderActionFlags*, const AudioTimeStamp*, AUAudioFrameCount frames, NSInteger bus,
                  AudioBufferList* input) -> AUAudioUnitStatus {
        if (bus != 0 || !input || input->mNumberBuffers != 2) return kAudioUnitErr_InvalidElement;
        const uint32_t bytes = frames * uint32_t(sizeof(float));
        input->mBuffers[0].mData = ports_[kLeftIn] + pullOffset_;
        input->mBuffers[0].mDataByteSize = bytes;
        input->mBuffers[1].mData = ports_[kRightIn] + pullOffset_;
        input->mBuffers[1].mDataByteSize = bytes;
        return noErr;
    };
}

inline void LV2EffectInstance::renderCycle(uint32_t offset, uint32_t frames) {
    auto* output = reinterpret_cast<AudioBufferList*>(outputListStorage_.data());
    const uint32_t bytes = frames * uint32_t(sizeof(float));
    output->mBuffers[0] = {1, bytes, ports_[kLeftOut] + offset};
    output->mBuffers[1] = {1, bytes, ports_[kRightOut] + offset};
    pullOffset_ = offset;

    AudioUnitRenderActionFlags flags = 0;
    AudioTimeStamp timestamp;
    timestamp.mSampleTime = sampleTime_;
    timestamp.mFlags = kAudioTimeStampSampleTimeValid;
    const AUAudioUnitStatus status = renderBlock_(&flags, &timestamp, frames, 0, output, &pullInputBlock_);
    if (status != noErr) passInputThrough(offset, frames);
    sampleTime_ += frames;
}

void LV2EffectInstance::run(uint32_t frameCount) {
    if (!renderBlock_ || !portsConnected_) return;

    // Until the application's files are mapped the unit leaves its output
    // alone; the host's output ports then carry the input unchanged rather
    // than whatever they held before. Once mapped, the files stay mapped for
    // the unit's life.
    if (!exchanging_) {
        exchanging_ = exchanging();
        if (!exchanging_) passInputThrough(0, frameCount);
    }

    // A run of 0 frames is still one cycle: the unit republishes its position.
    uint32_t done = 0;
    do {
        const uint32_t frames = std::min(frameCount - done, cycleFrames_);
        renderCycle(done, frames);
        done += frames;
    } while (done < frameCount);
}

bool LV2EffectInstance::exchanging() const {
    return effect_->sharedMemoryOut() && effect_->sharedMemoryIn() && effect_->bufferSize() != 0;
}

void LV2EffectInstance::passInputThrough(uint32_t offset, uint32_t frames) {
    const size_t bytes = size_t(frames) * sizeof(float);
    if (ports_[kLeftOut] != ports_[kLeftIn]) std::memmove(ports_[kLeftOut] + offset, ports_[kLeftIn] + offset, bytes);
    if (ports_[kRightOut] != ports_[kRightIn])
        std::memmove(ports_[kRightOut] + offset, ports_[kRightIn] + offset, bytes);
}
