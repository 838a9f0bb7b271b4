/*
 * Runs the platform instruments as an audio unit around a SynthEngine. The constructor builds the
 * parameter tree from kSynthParameters, init adds one stereo 44.1 kHz output bus, and allocation
 * prepares the engine at that bus's rate. Each render copies the current parameter values into
 * engine settings and then plays the block in pieces split at event times. Full state pairs the
 * parameter values with each channel's bank and program setup from the engine. The sound bank URL,
 * and the preload flag for the MIDI synth subtype only, are global-scope properties; any other
 * property goes to the base class.
 */
#include "PlatformSynthUnit.h"
#include "PlatformSynthPanelModel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sys/stat.h>
#include <thread>

namespace {

// The output bus has this format until the host changes it, and allocation falls back to this rate
// when there is no bus.
constexpr double kDefaultSampleRate = 44100.0;
constexpr AVAudioChannelCount kDefaultChannels = 2;

// Empty paths are refused before stat is called; a directory and a missing file both count as not
// regular.
bool isRegularFile(const std::string& path) {
    struct stat info {};
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

} // namespace

// parameters_[i] is a non-owning pointer to the parameter made from kSynthParameters[i]; it relies
// on the tree keeping that parameter alive.
PlatformSynthUnit::PlatformSynthUnit() : engine_(std::make_unique<SynthEngine>()) {
    std::vector<AUParameterPtr> parameters;
    for (size_t i = 0; i < kSynthParameters.size(); ++i) {
        const SynthParameterInfo& info = kSynthParameters[i];
        parameters.push_back(AUParameterTree::createParameterWithIdentifier(
            info.identifier, info.name, info.address, info.minValue, info.maxValue, info.unit, info.defaultValue));
        parameters_[i] = parameters.back().get();
    }
    tree_ = AUParameterTree::createTreeWithChildren(std::move(parameters));
}

PlatformSynthUnit::~PlatformSynthUnit() = default;

bool PlatformSynthUnit::initWithComponentDescription(const AudioComponentDescription& description, uint32_t options,
                                                     NSErrorPtr* outError) {
    // When base init fails, outputs_ stays null and outputBusses keeps returning the base class's
    // busses.
    if (!AUAudioUnit::initWithComponentDescription(description, options, outError)) return false;
    auto bus = AUAudioUnitBus::initWithFormat(
        AVAudioFormat::initStandardFormatWithSampleRate(kDefaultSampleRate, kDefaultChannels), outError);
    if (!bus) return false;
    // The array holds just this bus, so index 0 in allocation is always it.
    outputs_ = std::make_shared<AUAudioUnitBusArray>(this, AUAudioUnitBusTypeOutput, std::vector<AUAudioUnitBusPtr>{bus});
    return true;
}

AUAudioUnitBusArrayPtr PlatformSynthUnit::outputBusses() { return outputs_ ? outputs_ : AUAudioUnit::outputBusses(); }

// Deinterleaved float, mono or stereo, at any rate.
bool PlatformSynthUnit::shouldChangeToFormat(const AVAudioFormatPtr& format, AUAudioUnitBus*) {
    return format && format->isStandard() && format->channelCount() >= 1 && format->channelCount() <= 2 &&
           format->sampleRate() >= 8000.0 && format->sampleRate() <= 384000.0;
}

// Every allocation starts from silence with the controllers reset, so the
// same input always gives the same output; parameters, banks and programs,
// the unit's state, stay.
bool PlatformSynthUnit::allocateRenderResourcesAndReturnError(NSErrorPtr* outError) {
    if (!AUAudioUnit::allocateRenderResourcesAndReturnError(outError)) return false;
    // Without a bus (init never succeeded) the engine is prepared at 44.1 kHz.
    const AUAudioUnitBusPtr bus = outputs_ ? outputs_->objectAtIndexedSubscript(0) : nullptr;
    const double sampleRate = bus ? bus->format()->sampleRate() : kDefaultSampleRate;
    engine_->prepare(sampleRate);
    return true;
}

AUInternalRenderBlock PlatformSynthUnit::internalRenderBlock() {
    return [this](AudioUnitRenderActionFlags*, const AudioTimeStamp* timestamp, AUAudioFrameCount frameCount,
                  NSInteger, AudioBufferList* output, const AURenderEvent* events,
                  const AURenderPullInputBlock*) -> AUAudioUnitStatus {
        // The block start is the timestamp's sample time rounded to a whole frame (1023.6 becomes
        // 1024), and event times are measured from it; timestamp is read with no null test.
        return render(frameCount, output, events, AUEventSampleTime(std::llround(timestamp->mSampleTime)));
    };
}

// Each event acts at its own frame: the block is rendered in pieces between
// event times.
AUAudioUnitStatus PlatformSynthUnit::render(AUAudioFrameCount frames, AudioBufferList* output,
                                            const AURenderEvent* events, AUEventSampleTime blockStart) {
    // Each buffer used must be one non-interleaved channel with room for every frame; a third or
    // later buffer is neither checked nor written.
    if (!output || output->mNumberBuffers < 1) return kAudio_ParamError;
    const uint32_t channels = std::min<uint32_t>(output->mNumberBuffers, 2);
    for (uint32_t c = 0; c < channels; ++c) {
        const AudioBuffer& buffer = output->mBuffers[c];
        if (!buffer.mData || buffer.mNumberChannels != 1 || buffer.mDataByteSize < frames * sizeof(float))
            return kAudio_ParamError;
    }
    // Settings are read once per block, so a parameter change made during the block takes effect
    // from the next block.
    engine_->setSettings(synthSettings(parameterValues()));
    float* left = static_cast<float*>(output->mBuffers[0].mData);
    // With a single buffer the engine gets a null right channel and renders mono.
    float* right = channels > 1 ? static_cast<float*>(output->mBuffers[1].mData) : nullptr;

    AUAudioFrameCount done = 0;
    // Events are taken in list order and clamped to [done, frames]. Example: blockStart 1000,
    // frames 512, events at 1100 then 1050. The first event renders frames 0 to 99. The second has
    // offset 50, which is clamped to 100, so it acts at frame 100 with nothing rendered in
    // between.
    for (const AURenderEvent* event = events; event; event = event->head.next) {
        const AUEventSampleTime offset = event->head.eventSampleTime - blockStart;
        const auto at = AUAudioFrameCount(std::clamp<AUEventSampleTime>(offset, done, frames));
        if (at > done) {
            engine_->render(left + done, right ? right + done : nullptr, at - done);
            done = at;
        }
        // Only MIDI events reach the engine, but events of every type still split the block above.
        if (event->head.eventType == AURenderEventMIDI) engine_->handleMIDI(event->MIDI.data, event->MIDI.length);
    }
    // Renders the frames after the last event, or the whole block when there are no events.
    if (done < frames) engine_->render(left + done, right ? right + done : nullptr, frames - done);
    return noErr;
}

// Reads each parameter's current value through the stored pointers, in table order.
SynthParameterValues PlatformSynthUnit::parameterValues() const {
    SynthParameterValues values;
    for (size_t i = 0; i < values.size(); ++i) values[i] = parameters_[i]->value();
    return values;
}

// Channel setups come from the engine, so program changes applied through MIDI during rendering
// are saved along with the parameters.
std::optional<PropertyList::Dictionary> PlatformSynthUnit::fullState() {
    SynthState state;
    state.parameters = parameterValues();
    for (size_t c = 0; c < state.channels.size(); ++c) state.channels[c] = engine_->channelSetup(c);
    return encodeSynthState(state);
}

// A render running meanwhile may see part of the new state; the next one sees all of it.
void PlatformSynthUnit::setFullState(const PropertyList::Dictionary& dictionary) {
    // A dictionary that fails to decode raises NSInvalidArgumentException with the decoder's
    // reason, and nothing is applied, since applying starts only after decoding succeeds.
    std::string reason;
    const std::optional<SynthState> state = decodeSynthState(dictionary, &reason);
    if (!state) throw NSException(NSInvalidArgumentException, reason);
    // Parameters are set through their tree objects first, then each channel's setup goes to the
    // engine.
    for (size_t i = 0; i < parameters_.size(); ++i) parameters_[i]->setValue(state->parameters[i]);
    for (size_t c = 0; c < state->channels.size(); ++c) engine_->setChannelSetup(c, state->channels[c]);
}

// As units that build their editor elsewhere do, the answer comes from
// another thread; the panel's widgets are made on the main thread later,
// when its view is first asked for.
void PlatformSynthUnit::requestViewControllerWithCompletionHandler(AUViewControllerCompletionHandler handler) {
    // Without a handler no thread is started.
    if (!handler) return;
    // The thread holds a shared pointer, so the unit stays alive until the handler has run;
    // shared_from_this requires the unit to be owned by a shared_ptr already.
    auto self = std::static_pointer_cast<PlatformSynthUnit>(shared_from_this());
    std::thread([self = std::move(self), handler = std::move(handler)] {
        const InstrumentPanelFactory factory = instrumentPanelFactory();
        // When no panel factory is installed, the handler receives null.
        handler(factory ? factory(std::make_shared<PlatformSynthPanelModel>(self)) : nullptr);
    }).detach();
}

// Only the MIDI synth subtype exposes the preload property; for the DLS subtype that ID goes to
// the base class.
bool PlatformSynthUnit::takesPreload() const {
    return componentDescription().componentSubType == kAudioUnitSubType_MIDISynth;
}

// The data is the CFURLRef value itself, not what it points to, so dataSize must equal the size of
// a pointer.
OSStatus PlatformSynthUnit::setSoundBank(const void* data, uint32_t dataSize) {
    if (!data || dataSize != sizeof(CFURLRef)) return kAudio_ParamError;
    CFURLRef url;
    std::memcpy(&url, data, sizeof url);
    if (!url) return kAudio_ParamError;
    // A missing file or a directory fails with kAudio_FileNotFoundError and leaves any earlier
    // bank in place.
    if (!isRegularFile(url->path)) return kAudio_FileNotFoundError;
    std::lock_guard lock(soundBankMutex_);
    // The unit keeps its own copy of the NSURL, so the caller's URL need not outlive the call; the
    // mutex pairs with the read in getProperty.
    soundBank_ = std::make_shared<const NSURL>(*url);
    return noErr;
}

OSStatus PlatformSynthUnit::setProperty(uint32_t propertyID, uint32_t scope, uint32_t element, const void* data,
                                        uint32_t dataSize) {
    if (propertyID == kMusicDeviceProperty_SoundBankURL) {
        if (scope != kAudioUnitScope_Global) return kAudioUnitErr_InvalidScope;
        return setSoundBank(data, dataSize);
    }
    if (propertyID == kAUMIDISynthProperty_EnablePreload && takesPreload()) {
        if (scope != kAudioUnitScope_Global) return kAudioUnitErr_InvalidScope;
        if (!data || dataSize != sizeof(uint32_t)) return kAudio_ParamError;
        uint32_t value;
        std::memcpy(&value, data, sizeof value);
        // The value is stored exactly as given and read back unchanged by getProperty.
        preload_.store(value);
        return noErr;
    }
    return AUAudioUnit::setProperty(propertyID, scope, element, data, dataSize);
}

OSStatus PlatformSynthUnit::getPropertyInfo(uint32_t propertyID, uint32_t scope, uint32_t element,
                                            uint32_t* outDataSize, bool* outWritable) {
    // Both properties are reported as global scope only and writable, with the size of a uint32_t
    // or of a pointer.
    const bool preload = propertyID == kAUMIDISynthProperty_EnablePreload && takesPreload();
    if (propertyID == kMusicDeviceProperty_SoundBankURL || preload) {
        if (scope != kAudioUnitScope_Global) return kAudioUnitErr_InvalidScope;
        if (outDataSize) *outDataSize = preload ? sizeof(uint32_t) : sizeof(CFURLRef);
        if (outWritable) *outWritable = true;
        return noErr;
    }
    return AUAudioUnit::getPropertyInfo(propertyID, scope, element, outDataSize, outWritable);
}

// The sound bank comes back as a reference the unit keeps alive.
OSStatus PlatformSynthUnit::getProperty(uint32_t propertyID, uint32_t scope, uint32_t element, void* outData,
                                        uint32_t* ioDataSize) {
    if (propertyID == kAUMIDISynthProperty_EnablePreload && takesPreload()) {
        if (scope != kAudioUnitScope_Global) return kAudioUnitErr_InvalidScope;
        // ioDataSize must allow at least four bytes and is set to the number of bytes written.
        if (!outData || !ioDataSize || *ioDataSize < sizeof(uint32_t)) return kAudio_ParamError;
        const uint32_t value = preload_.load();
        std::memcpy(outData, &value, sizeof value);
        *ioDataSize = sizeof value;
        return noErr;
    }
    if (propertyID == kMusicDeviceProperty_SoundBankURL) {
        if (scope != kAudioUnitScope_Global) return kAudioUnitErr_InvalidScope;
        if (!outData || !ioDataSize || *ioDataSize < sizeof(CFURLRef)) return kAudio_ParamError;
        std::lock_guard lock(soundBankMutex_);
        // Before any bank has been set, reading fails with kAudioUnitErr_InvalidProperty.
        if (!soundBank_) return kAudioUnitErr_InvalidProperty;
        // The pointer handed back points at soundBank_'s copy, which the unit holds until a later
        // setSoundBank replaces it.
        const CFURLRef url = soundBank_.get();
        std::memcpy(outData, &url, sizeof url);
        *ioDataSize = sizeof url;
        return noErr;
    }
    return AUAudioUnit::getProperty(propertyID, scope, element, outData, ioDataSize);
}

OSStatus PlatformSynthUnit::musicDeviceMIDIEvent(uint32_t status, uint32_t data1, uint32_t data2,
                                                 uint32_t offsetSampleFrame) {
    // Status is cut to a byte and both data bytes are masked to 7 bits. Messages that
    // handleSetupMessage takes are consumed here, and the rest go to the base class, which alone
    // uses the frame offset.
    const uint8_t bytes[3] = {uint8_t(status), uint8_t(data1 & 0x7F), uint8_t(data2 & 0x7F)};
    if (engine_->handleSetupMessage(bytes, sizeof bytes)) return noErr;
    return AUAudioUnit::musicDeviceMIDIEvent(status, data1, data2, offsetSampleFrame);
}
