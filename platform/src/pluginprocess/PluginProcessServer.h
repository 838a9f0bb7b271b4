// The plugin process's side: one LV2 plugin, made through the same adapter
// a host uses in process (LV2InstrumentUnit), served to the host that
// started the process.
//
// Threads: the process's main thread runs a main loop that serves the
// control socket (instantiate, render resources, state, editor, end), so that
// the plugin is instantiated, has its state restored and is cleaned up on the
// thread the process started with, and its editor (PluginProcessEditor.h)
// lives there too; a render thread answers the host's blocks through the
// shared block.
#pragma once

#include "PluginProcessBlock.h"
#include "PluginProcessChannel.h"
#include "PluginProcessEditor.h"
#include "PluginProcessSpin.h"

#include <Platform/AUAudioUnit.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class LV2InstrumentUnit;

class PluginProcessServer {
public:
    // `control`: the process's end of the control socket. `networkNote`:
    // empty when the process has a network of its own, else why not.
    PluginProcessServer(int control, std::string networkNote);
    ~PluginProcessServer();

    // Serves the host until it asks the process to end or goes away; the
    // process's exit status.
    int run();

private:
    using Dictionary = PropertyList::Dictionary;

    // Answers one request; false when the process is to end (asked to, or
    // the host has gone).
    bool serveRequest(PluginProcessChannel& channel);
    Dictionary instantiate(const Dictionary& message, int blockFd);
    static void loadBundles(const Dictionary& message);
    Dictionary openEditor(int channelFd);
    void closeEditor();
    Dictionary allocate(const Dictionary& message);
    Dictionary fullState();
    Dictionary setFullState(const Dictionary& message);
    Dictionary currentValues() const;

    void startRendering();
    void stopRendering();
    // `last`: the request already answered (none yet).
    void renderLoop(uint32_t last);
    void sleepForRequest(PluginProcessBlock& block, uint32_t last, const std::chrono::steady_clock::time_point* until);
    void renderRequest(PluginProcessBlock& block);

    int control_;
    std::string networkNote_;
    PluginProcessBlockMapping mapping_;
    std::shared_ptr<LV2InstrumentUnit> unit_;
    std::unique_ptr<PluginProcessEditor> editor_;
    uint64_t editorGeneration_ = 0;  // of the editor last opened
    AUInternalRenderBlock render_;
    std::vector<AUParameter*> parameters_;
    std::unique_ptr<AURenderEvent[]> events_;
    std::thread renderThread_;
    // Render thread only: spins for a block that follows at once, and for
    // one due at a steady pace.
    PluginProcessSpin spin_, pacedSpin_;
};
