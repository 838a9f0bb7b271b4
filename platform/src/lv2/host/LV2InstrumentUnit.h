// An LV2 instrument installed on the machine, as an audio unit: one stereo
// output bus that every audio output of the plugin reaches (LV2OutputMix.h),
// MIDI from the schedule into the plugin's atom input at each event's frame,
// the control inputs as its parameters (address = port index) at their
// current values, and a full state made of the control values and the
// plugin's own state through the state extension (LV2FullState.h).
//
// The plugin is instantiated, has its state restored (unless it declares
// state:threadSafeRestore) and is cleaned up on the process's main thread,
// whichever thread asks: some plugins make toolkit objects that only that
// thread may make and free. In a process whose application loop runs, that
// goes through the main queue (performOnMainThread).
#pragma once

#include "LV2AtomPortBuffer.h"
#include "LV2Instance.h"
#include "lv2/state/LV2InstrumentState.h"
#include "LV2PortLayout.h"
#include "lv2/state/LV2State.h"
#include "lv2/state/LV2StateDirectory.h"
#include "lv2/editor/LV2UIPortBridge.h"

#include <Platform/AVAudioUnit.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class LV2InstrumentUnit : public AUAudioUnit {
public:
    // The most frames the plugin is run for at once; longer renders are run in parts.
    static constexpr uint32_t kMaxBlockLength = 4096;
    static constexpr uint32_t kNominalBlockLength = 512;

    explicit LV2InstrumentUnit(std::string pluginURI);
    ~LV2InstrumentUnit() override;

    // Instantiates the plugin at 44100 Hz; fails with an error naming what
    // stands in the way (a required feature, a port, the plugin itself).
    bool initWithComponentDescription(const AudioComponentDescription& description, uint32_t options,
                                      NSErrorPtr* outError) override;
    AUAudioUnitBusArrayPtr outputBusses() override;
    bool shouldChangeToFormat(const AVAudioFormatPtr& format, AUAudioUnitBus* bus) override;
    bool allocateRenderResourcesAndReturnError(NSErrorPtr* outError) override;
    void deallocateRenderResources() override;
    AUInternalRenderBlock internalRenderBlock() override;

    // One parameter per control input, in port order: address = port index,
    // identifier = port symbol; name, unit, range and default from the
    // plugin's data. A value set on any thread reaches the plugin at the
    // start of the next render.
    AUParameterTreePtr parameterTree() override { return tree_; }
    // Nothing (with a log line) when the plugin cannot save its state.
    std::optional<PropertyList::Dictionary> fullState() override;
    // Throws NSException with the reason when the state is refused. A render
    // that comes meanwhile gives silence instead of waiting for the restore.
    void setFullState(const PropertyList::Dictionary& state) override;

    const std::string& pluginURI() const { return pluginURI_; }
    const std::string& name() const { return name_; }
    const LilvPlugin* plugin() const { return plugin_; }
    const LV2PortLayout& ports() const { return layout_; }
    // Any thread but the render thread.
    bool saveState(LV2InstrumentState* out, std::string* error);
    // Any thread but the render thread. On failure the controls are
    // unchanged; a plugin that refuses its part may have taken some of it.
    bool restoreState(const LV2InstrumentState& state, std::string* error);

    // The plugin's own editor, when the window system's library is loaded
    // and the plugin ships one it can show (LV2EditorFactory.h); else none.
    // Answers on another thread.
    void requestViewControllerWithCompletionHandler(AUViewControllerCompletionHandler handler) override;
    // What the plugin's own editor exchanges with the plugin: atom messages
    // both ways and the control outputs. Its writes to control inputs set
    // the parameters.
    LV2UIPortBridge& uiPorts() { return *uiPorts_; }

protected:
    bool acceptsMIDI() const override { return layout_.midiInput.has_value(); }

private:
    class RenderExclusion;

    bool instantiate(double sampleRate, std::string* error);
    void connectFixedPorts();
    void makeParameters();
    void settleWorker();
    void runSilently(uint32_t frames);
    AUAudioUnitStatus render(AUAudioFrameCount frames, AudioBufferList* output, const AURenderEvent* events,
                             AUEventSampleTime blockStart);
    void runPart(uint32_t offset, uint32_t frames, float* left, float* right, const AURenderEvent*& event,
                 AUEventSampleTime blockStart, bool first);
    void mixFurtherOutputs(uint32_t offset, uint32_t frames, float* left, float* right);
    bool enterRender();
    void leaveRender() { rendering_.store(false, std::memory_order_seq_cst); }

    std::string pluginURI_;
    std::string name_;
    const LilvPlugin* plugin_ = nullptr;
    LV2PortLayout layout_;
    AUAudioUnitBusArrayPtr outputs_;
    std::unique_ptr<LV2StateDirectory> stateDirectory_;
    std::unique_ptr<LV2Instance> instance_;

    // By port index: what the plugin reads (control ports), and the
    // parameter of each control input (null for other ports), whose value is
    // handed over at the start of a render.
    std::vector<float> portValues_;
    AUParameterTreePtr tree_;
    std::vector<AUParameter*> parameters_;
    std::vector<std::vector<float>> scratch_;   // by port index: audio and CV buffers the unit does not read
    std::vector<float> silence_;                // audio and CV inputs
    std::vector<std::unique_ptr<LV2AtomPortBuffer>> atomBuffers_;  // by port index
    std::unique_ptr<LV2UIPortBridge> uiPorts_;
    LV2_URID sequenceType_ = 0, chunkType_ = 0, midiEventType_ = 0;

    // The plugin declares state:threadSafeRestore: its restore may run on any
    // thread, not only on the process's main thread.
    bool threadSafeRestore_ = false;
    std::mutex stateMutex_;  // one save or restore at a time
    std::atomic<bool> rendering_{false}, excluded_{false};
};
