// A unit instantiated out of process: the host holds this stand-in, and the
// plugin itself runs in a plugin process of its own (SorvanePluginProcess,
// PluginProcessServer.h). Its render block, MIDI, parameter tree, full state
// and render resources forward to that process: each render call is one
// round trip through the shared block (PluginProcessBlock.h), everything
// else a request on the control socket.
//
// When the process ends or does not answer in time, the unit fails for good:
// renders return kAudioComponentErr_InstanceInvalidated (or ..._TimedOut),
// setFullState raises with the reason, fullState gives nothing, and
// invalidationError() says what happened. A hung process is stopped.
//
// Threads: one render at a time (the base class's render block sees to that)
// on any thread; control requests from any thread, one at a time; the
// destructor ends the process (asking it first, so that the plugin is
// cleaned up on the process's main thread).
#pragma once

#include "PluginProcess.h"
#include "PluginProcessChannel.h"
#include "PluginProcessSpin.h"

#include <Platform/AUAudioUnit.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class PluginProcessUnit : public AUAudioUnit {
public:
    // Starts a plugin process for the LV2 plugin and instantiates it there.
    // Fails with kAudioComponentErr_NotPermitted when the process cannot be
    // used at all (turned off, program missing, not started), with the
    // plugin's own error when it refuses to instantiate, and with the
    // process's failure when it ends or hangs while instantiating.
    static std::shared_ptr<PluginProcessUnit> instantiateLV2(const std::string& pluginURI,
                                                             const AudioComponentDescription& description,
                                                             uint32_t options, NSErrorPtr* outError);

    PluginProcessUnit(std::shared_ptr<PluginProcess> process, std::string pluginURI);
    ~PluginProcessUnit() override;

    bool initWithComponentDescription(const AudioComponentDescription& description, uint32_t options,
                                      NSErrorPtr* outError) override;
    AUAudioUnitBusArrayPtr outputBusses() override;
    bool shouldChangeToFormat(const AVAudioFormatPtr& format, AUAudioUnitBus* bus) override;
    bool allocateRenderResourcesAndReturnError(NSErrorPtr* outError) override;
    void deallocateRenderResources() override;
    AUInternalRenderBlock internalRenderBlock() override;
    AUParameterTreePtr parameterTree() override { return tree_; }
    std::optional<PropertyList::Dictionary> fullState() override;
    void setFullState(const PropertyList::Dictionary& state) override;
    NSErrorPtr invalidationError() const override { return process_->failure(); }
    void setContextName(std::optional<std::string> name) override;
    // The plugin's own editor, shown by its process and embedded by the
    // window system library (editing/EmbeddedEditorModel.h), answered from
    // another thread; none when that library is not loaded, and when the
    // editor cannot be shown (the generic editor then serves).
    void requestViewControllerWithCompletionHandler(AUViewControllerCompletionHandler handler) override;

    pid_t processIdentifier() const { return process_->pid(); }

    // --- The plugin's own editor ------------------------------------------------
    // An editor the process shows: its plug window (to embed), the size it
    // asks for, and the host's end of its channel (PluginProcessEditor.h).
    struct Editor {
        OwnedFd channel;
        unsigned long plugWindow = 0;
        double width = 0, height = 0;
    };
    // Asks the process to make the plugin's editor (with the loading
    // deadline: an editor may take long to make). Nothing, with why, when it
    // cannot. Any thread but the main thread.
    std::optional<Editor> openEditor(std::string* why);
    // A control the editor wrote: the parameter at that place of the tree
    // takes the value, which counts as given to the process. Any thread.
    void adoptEditorValue(size_t index, float value);
    size_t parameterCount() const { return parameterCount_; }

protected:
    bool acceptsMIDI() const override { return acceptsMIDI_; }

private:
    struct Reply;
    // One request and its answer within the deadline; on a hang the process
    // is stopped. Nothing when the process failed (before or meanwhile).
    std::optional<PropertyList::Dictionary> request(const PropertyList::Dictionary& message,
                                                    std::chrono::milliseconds deadline, int passFd = -1);
    bool adoptDescription(const PropertyList::Dictionary& reply);
    void adoptValues(const PropertyList::Dictionary& reply);
    // One round trip: frames [offset, offset + frames) of the targets.
    AUAudioUnitStatus render(AUAudioFrameCount frames, float* const* targets, uint32_t channels, uint32_t offset,
                             const AURenderEvent*& event, AUEventSampleTime start);
    AUAudioUnitStatus awaitAnswer(PluginProcessBlock& block, uint32_t sequence, bool wokeProcess);
    void sleepForAnswer(PluginProcessBlock& block, uint32_t sequence, std::chrono::steady_clock::time_point until);
    void end();

    std::shared_ptr<PluginProcess> process_;
    std::string pluginURI_;
    std::mutex controlMutex_;  // one control request at a time
    bool acceptsMIDI_ = false;
    AUAudioUnitBusArrayPtr outputs_;
    AUParameterTreePtr tree_;
    // By position in the tree: the value the process was last given or
    // reported, so that a render sends only what changed.
    std::unique_ptr<std::atomic<float>[]> sentValues_;
    size_t parameterCount_ = 0;

    // Render thread only.
    uint32_t sequence_ = 0;
    std::chrono::steady_clock::time_point lastAnswer_{};
    // How long a round trip is expected to take, from the ones before.
    std::chrono::nanoseconds expectedRoundTrip_{0};
    PluginProcessSpin spin_;
};
