// The platform's own instruments (aumu/dls /appl and aumu/msyn/appl): one
// unit class around the synthesiser engine. The MIDI synthesiser also takes
// the preload switch; both take a sound bank file. Their parameters and full
// state are described in SynthState.h.
#pragma once

#include <Platform/AVAudioUnit.h>

#include "SynthEngine.h"
#include "SynthState.h"

#include <atomic>
#include <memory>

class PlatformSynthUnit : public AUAudioUnit {
public:
    PlatformSynthUnit();
    ~PlatformSynthUnit() override;

    bool initWithComponentDescription(const AudioComponentDescription& description, uint32_t options,
                                      NSErrorPtr* outError) override;
    AUAudioUnitBusArrayPtr outputBusses() override;
    bool shouldChangeToFormat(const AVAudioFormatPtr& format, AUAudioUnitBus* bus) override;
    bool allocateRenderResourcesAndReturnError(NSErrorPtr* outError) override;
    AUInternalRenderBlock internalRenderBlock() override;

    AUParameterTreePtr parameterTree() override { return tree_; }
    std::optional<PropertyList::Dictionary> fullState() override;
    // Refuses (NSInvalidArgumentException with the reason) what
    // decodeSynthState refuses, before changing anything.
    void setFullState(const PropertyList::Dictionary& state) override;

    // Answers from another thread with the instrument's panel, where the
    // window system's library has installed it (editing/InstrumentPanelModel.h).
    void requestViewControllerWithCompletionHandler(AUViewControllerCompletionHandler handler) override;
    // Bank and program of a MIDI channel (0..15). Any thread.
    SynthEngine::ChannelSetup channelSetup(size_t channel) const { return engine_->channelSetup(channel); }
    void setChannelSetup(size_t channel, SynthEngine::ChannelSetup setup) { engine_->setChannelSetup(channel, setup); }

    OSStatus setProperty(uint32_t propertyID, uint32_t scope, uint32_t element, const void* data,
                         uint32_t dataSize) override;
    OSStatus getPropertyInfo(uint32_t propertyID, uint32_t scope, uint32_t element, uint32_t* outDataSize,
                             bool* outWritable) override;
    OSStatus getProperty(uint32_t propertyID, uint32_t scope, uint32_t element, void* outData,
                         uint32_t* ioDataSize) override;
    // Bank select and program change act at once, as on the platform's own
    // instruments: a state set right after them is not undone by the next
    // render. Every other message acts at the start of the next render.
    OSStatus musicDeviceMIDIEvent(uint32_t status, uint32_t data1, uint32_t data2,
                                  uint32_t offsetSampleFrame) override;

protected:
    bool acceptsMIDI() const override { return true; }

private:
    AUAudioUnitStatus render(AUAudioFrameCount frames, AudioBufferList* output, const AURenderEvent* events,
                             AUEventSampleTime blockStart);
    bool takesPreload() const;
    OSStatus setSoundBank(const void* data, uint32_t dataSize);

    SynthParameterValues parameterValues() const;

    AUAudioUnitBusArrayPtr outputs_;
    std::unique_ptr<SynthEngine> engine_;
    AUParameterTreePtr tree_;
    std::array<AUParameter*, kSynthParameters.size()> parameters_{}; // owned by tree_
    std::atomic<uint32_t> preload_{0};
    std::mutex soundBankMutex_;
    std::shared_ptr<const NSURL> soundBank_;
};
