// One instance of the effect in an LV2 host: a sorvaneAUfxAudioUnit made by
// the extension's own factory, with the host's port buffers handed to the
// unit's render block on every run. The unit does all the work; this class
// only translates between the LV2 calls and the Audio Unit ones.
#pragma once

#include "LV2HostSettings.h"

#include <Platform/AUAudioUnit.h>
#include <Platform/AUViewController.h>
#include <Platform/AudioTypes.h>

#include <lv2/core/lv2.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

class sorvaneAUfxAudioUnit;

class LV2EffectInstance {
public:
    // Ports as the plugin's description numbers them.
    enum Port : uint32_t { kLeftIn = 0, kRightIn = 1, kLeftOut = 2, kRightOut = 3, kPortCount = 4 };

    // The component the extension is asked for.
    static AudioComponentDescription componentDescription();

    // Null (with the reason logged) when the host's sample rate is not the
    // application's, or the extension cannot be loaded or make its unit.
    static std::unique_ptr<LV2EffectInstance> instantiate(double sampleRate, const char* bundlePath,
                                                          const LV2_Feature* const* features);
    ~LV2EffectInstance();
    LV2EffectInstance(const LV2EffectInstance&) = delete;
    LV2EffectInstance& operator=(const LV2EffectInstance&) = delete;

    void connectPort(uint32_t port, void* data);
    void activate();
    // Any frame count: longer runs are rendered as several unit cycles.
    void run(uint32_t frameCount);
    void deactivate();

private:
    LV2EffectInstance(std::unique_ptr<AUViewController> controller, AUAudioUnitPtr unit);

    // Inlined into run: a host's block usually is one cycle.
    [[gnu::always_inline]] inline void renderCycle(uint32_t offset, uint32_t frames);
    bool exchanging() const;
    void passInputThrough(uint32_t offset, uint32_t frames);
    AURenderPullInputBlock makePullInputBlock();

    // The controller keeps the unit it made last: this instance's.
    std::unique_ptr<AUViewController> controller_;
    AUAudioUnitPtr unit_;
    sorvaneAUfxAudioUnit* effect_;
    AURenderBlock renderBlock_;
    AURenderPullInputBlock pullInputBlock_;
    uint32_t cycleFrames_ = 1;

    std::array<float*, kPortCount> ports_{};
    bool portsConnected_ = false;
    bool exchanging_ = false;  // the unit has its stream mapped (for good)
    uint32_t pullOffset_ = 0;  // frame of the run where the cycle being rendered starts
    double sampleTime_ = 0;
    alignas(AudioBufferList) std::array<unsigned char, audioBufferListSize(2)> outputListStorage_{};
};
