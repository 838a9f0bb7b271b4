// The plugin process's side: one LV2 plugin, made through the same adapter
// a host uses in process (LV2InstrumentUnit), served to the host that
// started the process.
//
// Threads: the process's main thread serves the control socket (instantiate,
// render resources, state, end), so that the plugin is instantiated, has its
// state restored and is cleaned up on the thread the process started with;
// a render thread answers the host's blocks through the shared block.
#pragma once

#include "PluginProcessBlock.h"
#include "PluginProcessChannel.h"

#include <Platform/AUAudioUnit.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

    Dictionary instantiate(const Dictionary& message, int blockFd);
    Dictionary allocate(const Dictionary& message);
    Dictionary fullState();
    Dictionary setFullState(const Dictionary& message);
    Dictionary currentValues() const;

    void startRendering();
    void stopRendering();
    // `last`: the request already answered (none yet).
    void renderLoop(uint32_t last);
    void renderRequest(PluginProcessBlock& block);

    int control_;
    std::string networkNote_;
    PluginProcessBlockMapping mapping_;
    AUAudioUnitPtr unit_;
    AUInternalRenderBlock render_;
    std::vector<AUParameter*> parameters_;
    std::unique_ptr<AURenderEvent[]> events_;
    std::thread renderThread_;
};
