/*
 * The effect unit keeps its own stereo input buffers and runs one exchange cycle per render
 * against rings that the application shares through mapped files. Initialization fixes a 44.1 kHz,
 * two-channel float format, sends the registration whose reply maps the files on the URL session's
 * thread, allocates the input buffers and builds one input bus and one output bus. Each render
 * pulls the host's input into the unit's buffers, fills in any output buffers the host left empty,
 * then hands both to exchangekernels. After that it publishes the advanced ring position in
 * control word 0. readPosition_ is reset whenever render resources are allocated and is advanced
 * only by the render thread.
 */
#include "sorvaneAUfxAudioUnit.h"

#include "ExchangeKernels.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

sorvaneAUfxAudioUnit::sorvaneAUfxAudioUnit() = default;

sorvaneAUfxAudioUnit::~sorvaneAUfxAudioUnit() {
    // The input buffers are freed before the shared files are unmapped.
    freeInputBuffers();
    deinitalizeSharedMemory();
}

bool sorvaneAUfxAudioUnit::initWithComponentDescription(const AudioComponentDescription& description,
                                                        uint32_t options, NSErrorPtr* outError) {
    // If the base initialization fails, nothing below is set up.
    if (!AUAudioUnit::initWithComponentDescription(description, options, outError)) return false;

    format_ = AVAudioFormat::initStandardFormatWithSampleRate(kSampleRate, kChannelCount);

    // Registration goes out before the buses exist; its reply may map the files at any later time,
    // and until then each render skips the exchange.
    initializeHttpSession();
    registerStream();

    // 4096 frames exceeds the 2048-frame maximum set below, so every frame count the unit allows
    // passes render's size check.
    allocateInputBuffersWithChannelCount(kChannelCount, kInputBufferFrames);

    inputBus_ = AUAudioUnitBus::initWithFormat(format_, outError);
    outputBus_ = AUAudioUnitBus::initWithFormat(format_, outError);
    // Both buses share one format; if either fails, initialization fails with outError as the bus
    // left it.
    if (!inputBus_ || !outputBus_) return false;
    inputBusArray_ = std::make_shared<AUAudioUnitBusArray>(this, AUAudioUnitBusTypeInput,
                                                           std::vector<AUAudioUnitBusPtr>{inputBus_});
    outputBusArray_ = std::make_shared<AUAudioUnitBusArray>(this, AUAudioUnitBusTypeOutput,
                                                            std::vector<AUAudioUnitBusPtr>{outputBus_});

    setMaximumFramesToRender(kMaximumFramesToRender);
    return true;
}

// For example, stereo float at 48000 Hz is refused, and so is mono float at 44100 Hz; only
// non-interleaved stereo Float32 at 44100 Hz is accepted.
bool sorvaneAUfxAudioUnit::shouldChangeToFormat(const AVAudioFormatPtr& format, AUAudioUnitBus*) {
    if (!format) return false;
    NSLog("[SORVANE] Format change: channel count = %i", int(format->channelCount()));
    NSLog("[SORVANE] Format change: sample rate = %f", format->sampleRate());
    // The flag is logged as a binary digit, 0 or 1.
    NSLog("[SORVANE] Format change: interleaved = %u", unsigned(format->isInterleaved()));
    // The render path reads and writes 32-bit floats: a bus of any other
    // sample type would have its buffers overrun.
    return format->channelCount() == kChannelCount && format->sampleRate() == kSampleRate &&
           !format->isInterleaved() && format->commonFormat() == AVAudioPCMFormatFloat32;
}

bool sorvaneAUfxAudioUnit::allocateRenderResourcesAndReturnError(NSErrorPtr* outError) {
    // If the base allocation fails, its error is returned and the read position is left unchanged.
    if (!AUAudioUnit::allocateRenderResourcesAndReturnError(outError)) return false;

    const auto outputFormat = outputBus_->format();
    const auto inputFormat = inputBus_->format();
    if (outputFormat && inputFormat && outputFormat->channelCount() == kChannelCount &&
        inputFormat->channelCount() == kChannelCount) {
        // A new render run starts reading the ring again at frame 0.
        readPosition_.store(0, std::memory_order_relaxed);
        return true;
    }
    // The error text carries the same status as kAudioUnitErr_FailedInitialization.
    if (outError)
        *outError = makeError(NSOSStatusErrorDomain, kAudioUnitErr_FailedInitialization,
                              "The operation couldn\u2019t be completed. (OSStatus error -10875.)");
    // The allocated flag is cleared again so that the unit does not report resources it refused.
    setRenderResourcesAllocated(false);
    return false;
}

void sorvaneAUfxAudioUnit::deallocateRenderResources() {
    AUAudioUnit::deallocateRenderResources();
}

AUInternalRenderBlock sorvaneAUfxAudioUnit::internalRenderBlock() {
    // A host may keep the block after letting go of the unit: the block keeps
    // the unit, and with it the input buffers, alive. The unit never stores
    // its own block, so this makes no cycle.
    return [unit = this, keepAlive = weak_from_this().lock()](
               AudioUnitRenderActionFlags* actionFlags, const AudioTimeStamp* timestamp, AUAudioFrameCount frameCount,
               NSInteger, AudioBufferList* outputData, const AURenderEvent*,
               const AURenderPullInputBlock* pullInputBlock) {
        // The unit is reached through the raw pointer; keepAlive owns it only when the unit was
        // held by a shared_ptr, because otherwise the lock yields an empty pointer.
        return unit->render(actionFlags, timestamp, frameCount, outputData, pullInputBlock);
    };
}

AUAudioUnitStatus sorvaneAUfxAudioUnit::render(AudioUnitRenderActionFlags* actionFlags,
                                               const AudioTimeStamp* timestamp, AUAudioFrameCount frameCount,
                                               AudioBufferList* outputData,
                                               const AURenderPullInputBlock* pullInputBlock) {
    // Without a pull block there is no input, so the output is left untouched.
    if (!pullInputBlock || !*pullInputBlock) return kAudioUnitErr_NoConnection;
    // With 4096 preallocated frames, a request of 5000 is refused, while 4096 or fewer proceed.
    if (frameCount > inputBufferSize_) {
        NSLog("[SORVANE] Frame count exceeds pre-allocated buffer size! (%i > %i)", int(frameCount),
              int(inputBufferSize_));
        return kAudioUnitErr_TooManyFramesToProcess;
    }
    // This must come before the pull, since each byte size is set to frameCount floats; for
    // example, 512 frames gives 2048 bytes per channel.
    prepareInputBuffers(frameCount);
    const AUAudioUnitStatus pulled = (*pullInputBlock)(actionFlags, timestamp, frameCount, 0, inputBufferList_);
    // If the pull fails, its status goes back to the host and neither supplying buffers nor the
    // exchange runs.
    if (pulled != noErr) return pulled;

    supplyMissingOutputBuffers(outputData, frameCount);
    processAudioWithBuffer(outputData, frameCount);
    return noErr;
}

// Every pull starts from our own arrays: a previous pull may have pointed the
// list at the host's buffers.
void sorvaneAUfxAudioUnit::prepareInputBuffers(AUAudioFrameCount frameCount) {
    // This relies on inputArrays_ having as many entries as the list has buffers; both are set
    // from the same channel count.
    for (uint32_t b = 0; b < inputBufferList_->mNumberBuffers; ++b) {
        inputBufferList_->mBuffers[b].mData = inputArrays_[b];
        inputBufferList_->mBuffers[b].mDataByteSize = frameCount * uint32_t(sizeof(float));
    }
}

// A host may hand over an output list without data pointers and expect the
// unit to supply the buffers: it gets the input buffers, processed in place.
void sorvaneAUfxAudioUnit::supplyMissingOutputBuffers(AudioBufferList* outputData, AUAudioFrameCount frameCount) {
    // Taking the smaller count keeps either list from being read past its end.
    const uint32_t count = std::min(outputData->mNumberBuffers, inputBufferList_->mNumberBuffers);
    for (uint32_t b = 0; b < count; ++b) {
        if (outputData->mBuffers[b].mData) continue;
        // An output supplied this way aliases the input, so the kernel reads and writes the same
        // memory.
        outputData->mBuffers[b].mData = inputBufferList_->mBuffers[b].mData;
        outputData->mBuffers[b].mDataByteSize = frameCount * uint32_t(sizeof(float));
    }
}

void sorvaneAUfxAudioUnit::processAudioWithBuffer(AudioBufferList* outputData, AUAudioFrameCount frameCount) {
    SharedExchangeFiles::Exchange exchange;
    // When the files are not ready, nothing is written here: host buffers keep what they held, and
    // supplied ones still carry the pulled input.
    if (!files_.ready(&exchange)) {
        NSLog("[SORVANE] Shared memory not initialized or empty");
        return;
    }
    const AudioBufferList* input = inputBufferList_;
    // Only buffers 0 and 1 are used, which relies on the two-channel formats checked at format
    // change and resource allocation.
    const exchangekernels::CycleBuffers buffers{
        static_cast<const float*>(input->mBuffers[0].mData), static_cast<const float*>(input->mBuffers[1].mData),
        static_cast<float*>(outputData->mBuffers[0].mData), static_cast<float*>(outputData->mBuffers[1].mData)};
    const exchangekernels::Rings rings{exchange.fromApplication, exchange.toApplication, exchange.ringLength};
    float* const control = exchange.control;
    // The application may change the gain at any time, and each cycle uses the single value read
    // here.
    const float gain =
        std::atomic_ref<float>(control[SharedExchangeFiles::kGainWord]).load(std::memory_order_relaxed);

    // The returned position wraps at the ring length; for example, with a 44100-frame ring,
    // starting at 43800 and processing 512 frames gives 212.
    const uint64_t next = exchangekernels::exchangeCycle(buffers, rings, readPosition_.load(std::memory_order_relaxed),
                                                         gain, frameCount);
    readPosition_.store(next, std::memory_order_relaxed);
    // The application follows word 0: the ring writes above must be visible
    // before the new position is.
    std::atomic_ref<float>(control[SharedExchangeFiles::kReadPositionWord])
        .store(static_cast<float>(next), std::memory_order_release);
}

void sorvaneAUfxAudioUnit::allocateInputBuffersWithChannelCount(uint32_t channels, uint32_t frames) {
    // Buffers from any earlier call are released first.
    freeInputBuffers();
    // calloc zeroes the list; each channel then gets one mono buffer of frames floats.
    auto* list = static_cast<AudioBufferList*>(std::calloc(1, audioBufferListSize(channels)));
    list->mNumberBuffers = channels;
    inputArrays_.assign(channels, nullptr);
    for (uint32_t b = 0; b < channels; ++b) {
        inputArrays_[b] = static_cast<float*>(std::malloc(size_t(frames) * sizeof(float)));
        list->mBuffers[b].mNumberChannels = 1;
        list->mBuffers[b].mDataByteSize = frames * uint32_t(sizeof(float));
        list->mBuffers[b].mData = inputArrays_[b];
    }
    inputBufferList_ = list;
    // This is the bound that render checks frame counts against.
    inputBufferSize_ = frames;
}

void sorvaneAUfxAudioUnit::freeInputBuffers() {
    // A second call finds the list null and returns, so the destructor can call this after an
    // explicit free.
    if (!inputBufferList_) return;
    for (float* array : inputArrays_) std::free(array);
    inputArrays_.clear();
    std::free(inputBufferList_);
    inputBufferList_ = nullptr;
}

SharedFileMapping sorvaneAUfxAudioUnit::mapSharedMemoryAtPath(const std::string& path) { return files_.mapFile(path); }

void sorvaneAUfxAudioUnit::initializeSharedMemory(const std::string& location, const std::string& stream) {
    files_.map(location, stream);
}

// This is also called by the destructor, so a unit that never mapped files still reaches unmap.
void sorvaneAUfxAudioUnit::deinitalizeSharedMemory() { files_.unmap(); }

void sorvaneAUfxAudioUnit::initializeHttpSession() { StreamRegistration::initializeHttpSession(); }

// The reply keeps the unit alive until it has been handled.
void sorvaneAUfxAudioUnit::registerStream() {
    // weak_from_this yields an empty pointer when the unit is not owned by a shared_ptr; the cast
    // down gives access to initializeSharedMemory.
    auto self = std::static_pointer_cast<sorvaneAUfxAudioUnit>(weak_from_this().lock());
    if (!self) {
        NSLog("[SORVANE] HTTP request failed: %s", "the unit is not held by a shared reference");
        return;
    }
    // The callback runs on the URL session's thread, and the captured self keeps the unit alive
    // until the files are mapped.
    StreamRegistration::registerStream([self](const registration::StreamAddress& address) {
        self->initializeSharedMemory(address.location, address.stream);
    });
}
