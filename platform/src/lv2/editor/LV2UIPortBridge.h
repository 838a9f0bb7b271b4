// Port traffic between an LV2 plugin's own editor, which lives on the main
// thread, and the plugin, which runs on the render thread. Control inputs
// need no bridge (the editor sets the unit's parameters); atom messages to
// the plugin go through a lock-free ring that a render drains at its start,
// and what the plugin writes to its control and atom outputs comes back
// through atomics and a second ring that the editor drains on the main
// thread. The rings are allocated once: the render allocates nothing, takes
// no lock and drops what does not fit rather than waiting.
#pragma once

#include "lv2/host/LV2AtomPortBuffer.h"
#include "lv2/host/LV2PortLayout.h"
#include "lv2/host/LV2Ring.h"

#include <lv2/atom/atom.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class LV2UIPortBridge {
public:
    static constexpr size_t kRingCapacity = 1 << 16;

    explicit LV2UIPortBridge(const LV2PortLayout& layout);

    // Editor side (the main thread; an editor that writes from a thread of
    // its own is serialised with it). False when the port is not an atom
    // input or the message does not fit now.
    bool sendToPlugin(uint32_t port, const LV2_Atom* atom);
    // The plugin's atom output events since the last call, in order.
    void drainFromPlugin(const std::function<void(uint32_t port, const LV2_Atom* atom)>& deliver);
    // The value the plugin last wrote to a control output.
    float outputValue(uint32_t port) const;
    // While an editor is attached, the render hands it the plugin's outputs.
    void attach() { attached_.fetch_add(1, std::memory_order_acq_rel); }
    void detach() { attached_.fetch_sub(1, std::memory_order_acq_rel); }

    // Render side. Appends the queued messages to their atom inputs (at frame 0).
    void deliverToPlugin(std::vector<std::unique_ptr<LV2AtomPortBuffer>>& buffers);
    // After a run: control outputs and the events of the atom outputs.
    void collectFromPlugin(const std::vector<float>& portValues,
                           std::vector<std::unique_ptr<LV2AtomPortBuffer>>& buffers, LV2_URID sequenceType);

private:
    // The atom follows the port number 8-byte aligned, its body too.
    struct Header {
        uint32_t port;
        uint32_t pad;
        LV2_Atom atom;
    };
    bool isAtomInput(uint32_t port) const;

    const LV2PortLayout& layout_;
    LV2Ring toPlugin_{kRingCapacity}, fromPlugin_{kRingCapacity};
    std::mutex sendMutex_;  // writers of toPlugin_; the render never takes it
    std::vector<uint64_t> renderScratch_, sendScratch_, drainScratch_;  // one message each, 8-byte aligned
    std::unique_ptr<std::atomic<float>[]> outputs_;
    std::atomic<int> attached_{0};
};
