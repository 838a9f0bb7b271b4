// The effect unit: hands the track's input to the application and mixes the
// application's audio into its output, through three memory-mapped files whose
// location the application names when the unit registers with it.
//
// The unit is glue between the platform's unit interface and three parts:
// StreamRegistration (the HTTP exchange with the application), SharedExchangeFiles
// (the mapped files and their publication to the render thread) and
// exchangekernels (the audio work of a cycle).
//
// Threads: the host's thread creates and configures the unit; the URL
// session's thread maps the files when the registration's reply comes; the
// host's render thread runs the render block, which takes no lock, allocates
// nothing and makes no system call (its log lines go through the log's
// render-thread queue).
#pragma once

#include "SharedExchangeFiles.h"
#include "StreamRegistration.h"

#include <Platform/AUAudioUnit.h>
#include <Platform/AudioTypes.h>
#include <Platform/Foundation.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class sorvaneAUfxAudioUnit : public AUAudioUnit {
public:
    static constexpr double kSampleRate = 44100.0;
    static constexpr AVAudioChannelCount kChannelCount = 2;
    static constexpr uint32_t kInputBufferFrames = 4096;
    static constexpr AUAudioFrameCount kMaximumFramesToRender = 2048;
    static constexpr size_t kControlWordCount = SharedExchangeFiles::kControlWordCount;

    sorvaneAUfxAudioUnit();
    ~sorvaneAUfxAudioUnit() override;

    bool initWithComponentDescription(const AudioComponentDescription& description, uint32_t options,
                                      NSErrorPtr* outError) override;

    AUAudioUnitBusArrayPtr inputBusses() override { return inputBusArray_; }
    AUAudioUnitBusArrayPtr outputBusses() override { return outputBusArray_; }
    std::vector<int> channelCapabilities() const override { return {2, 2}; }
    bool shouldChangeToFormat(const AVAudioFormatPtr& format, AUAudioUnitBus* bus) override;
    bool allocateRenderResourcesAndReturnError(NSErrorPtr* outError) override;
    void deallocateRenderResources() override;
    AUInternalRenderBlock internalRenderBlock() override;

    // Registration with the application (on the creating thread; the reply is
    // handled on the URL session's thread, which then maps the files).
    void initializeHttpSession();
    void registerStream();

    // Shared files of a stream: location/stream + "_ctl", "_out", "_in".
    // Once per unit: a second stream is refused while one is mapped.
    void initializeSharedMemory(const std::string& location, const std::string& stream);
    // Maps an existing file whole (empty on failure) and makes its length in
    // floats the ring length.
    SharedFileMapping mapSharedMemoryAtPath(const std::string& path);
    void deinitalizeSharedMemory();

    // One render cycle of the exchange (the render thread's work once the
    // input has been pulled).
    void processAudioWithBuffer(AudioBufferList* outputData, AUAudioFrameCount frameCount);

    void allocateInputBuffersWithChannelCount(uint32_t channels, uint32_t frames);
    void freeInputBuffers();

    // Properties.
    uint32_t inputBufferSize() const { return inputBufferSize_; }
    const AUAudioUnitBusPtr& inputBus() const { return inputBus_; }
    const AUAudioUnitBusPtr& outputBus() const { return outputBus_; }
    const AUAudioUnitBusArrayPtr& inputBusArray() const { return inputBusArray_; }
    const AUAudioUnitBusArrayPtr& outputBusArray() const { return outputBusArray_; }
    AudioBufferList* inputBufferList() const { return inputBufferList_; }
    uint64_t bufferSize() const { return files_.ringLength(); }
    uint64_t readPosition() const { return readPosition_.load(std::memory_order_relaxed); }
    float* controlMemory() const { return files_.control(); }
    float* sharedMemoryIn() const { return files_.fromApplication(); }
    float* sharedMemoryOut() const { return files_.toApplication(); }

private:
    AUAudioUnitStatus render(AudioUnitRenderActionFlags* actionFlags, const AudioTimeStamp* timestamp,
                             AUAudioFrameCount frameCount, AudioBufferList* outputData,
                             const AURenderPullInputBlock* pullInputBlock);
    void prepareInputBuffers(AUAudioFrameCount frameCount);
    void supplyMissingOutputBuffers(AudioBufferList* outputData, AUAudioFrameCount frameCount);

    AVAudioFormatPtr format_;
    uint32_t inputBufferSize_ = 0;
    AUAudioUnitBusPtr inputBus_, outputBus_;
    AUAudioUnitBusArrayPtr inputBusArray_, outputBusArray_;
    AudioBufferList* inputBufferList_ = nullptr;
    // The arrays we allocated for the input list; a host's pull may point the
    // list's buffers elsewhere, so these are what gets restored and freed.
    std::vector<float*> inputArrays_;

    SharedExchangeFiles files_;
    // Render thread's, reset when render resources are allocated.
    std::atomic<uint64_t> readPosition_{0};
};
