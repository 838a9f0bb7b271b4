/*
 * Moves atom messages between the editor and the render through two byte rings, one record per
 * message: a Header holding the port, padding and atom header, followed by the atom body. The
 * editor writes records under a lock and the render reads them into atom inputs; after each run
 * the render writes output events back the same way for the editor to drain. Each of the three
 * paths has its own scratch buffer, so no two threads share one. Control outputs bypass the rings
 * through one atomic float per port.
 */
#include "LV2UIPortBridge.h"

#include <lv2/atom/util.h>

#include <cstddef>
#include <cstring>

// Each scratch buffer is kRingCapacity / 8 uint64_t values, which is 65536 bytes, the size of a
// whole ring, and is 8-byte aligned. outputs_ holds one zeroed atomic per layout port.
LV2UIPortBridge::LV2UIPortBridge(const LV2PortLayout& layout)
    : layout_(layout),
      renderScratch_(kRingCapacity / 8),
      sendScratch_(kRingCapacity / 8),
      drainScratch_(kRingCapacity / 8),
      outputs_(new std::atomic<float>[layout.ports.size()]) {
    for (size_t i = 0; i < layout.ports.size(); ++i) outputs_[i].store(0.0f, std::memory_order_relaxed);
}

bool LV2UIPortBridge::isAtomInput(uint32_t port) const {
    return port < layout_.ports.size() && layout_.ports[port].kind == LV2PortKind::AtomInput;
}

bool LV2UIPortBridge::sendToPlugin(uint32_t port, const LV2_Atom* atom) {
    if (!atom || !isAtomInput(port)) return false;
    // The 16-byte Header plus the body; for example, a 24-byte body makes a 40-byte record.
    const size_t size = sizeof(Header) + atom->size;
    // Serialises writers, which share sendScratch_ and the ring's write side.
    std::lock_guard lock(sendMutex_);
    if (size > sendScratch_.size() * 8) return false;
    auto* bytes = reinterpret_cast<uint8_t*>(sendScratch_.data());
    const Header header{port, 0, *atom};
    std::memcpy(bytes, &header, sizeof header);
    std::memcpy(bytes + sizeof header, atom + 1, atom->size);
    // False when the ring has no room for the record at this moment.
    return toPlugin_.write(bytes, uint32_t(size));
}

void LV2UIPortBridge::deliverToPlugin(std::vector<std::unique_ptr<LV2AtomPortBuffer>>& buffers) {
    uint32_t size = 0;
    auto* bytes = reinterpret_cast<uint8_t*>(renderScratch_.data());
    while (toPlugin_.read(bytes, uint32_t(renderScratch_.size() * 8), &size)) {
        // Records shorter than a header are skipped, and so are records for a port outside buffers
        // or one without an atom buffer.
        if (size < sizeof(Header)) continue;
        Header header;
        std::memcpy(&header, bytes, sizeof header);
        if (header.port >= buffers.size() || !buffers[header.port]) continue;
        buffers[header.port]->appendEvent(0, header.atom.type, header.atom.size, bytes + sizeof header);
    }
}

void LV2UIPortBridge::collectFromPlugin(const std::vector<float>& portValues,
                                        std::vector<std::unique_ptr<LV2AtomPortBuffer>>& buffers,
                                        LV2_URID sequenceType) {
    // While no editor is attached, nothing is collected and the control output values stay as they
    // were; outputs_ is indexed by port.index.
    if (attached_.load(std::memory_order_acquire) == 0) return;
    auto* bytes = reinterpret_cast<uint8_t*>(renderScratch_.data());
    for (const LV2Port& port : layout_.ports) {
        if (port.kind == LV2PortKind::ControlOutput) {
            outputs_[port.index].store(portValues[port.index], std::memory_order_relaxed);
            continue;
        }
        if (port.kind != LV2PortKind::AtomOutput) continue;
        const LV2_Atom_Sequence* sequence = buffers[port.index]->outputSequence(sequenceType);
        if (!sequence) continue;
        LV2_ATOM_SEQUENCE_FOREACH (sequence, event) {
            const size_t size = sizeof(Header) + event->body.size;
            // An event too large for the scratch buffer is skipped and never reaches the ring.
            if (size > renderScratch_.size() * 8) continue;
            const Header header{port.index, 0, event->body};
            std::memcpy(bytes, &header, sizeof header);
            std::memcpy(bytes + sizeof header, &event->body + 1, event->body.size);
            fromPlugin_.write(bytes, uint32_t(size));  // dropped when the editor falls behind
        }
    }
}

void LV2UIPortBridge::drainFromPlugin(const std::function<void(uint32_t, const LV2_Atom*)>& deliver) {
    uint32_t size = 0;
    auto* bytes = reinterpret_cast<uint8_t*>(drainScratch_.data());
    while (fromPlugin_.read(bytes, uint32_t(drainScratch_.size() * 8), &size)) {
        if (size < sizeof(Header)) continue;
        Header header;
        std::memcpy(&header, bytes, sizeof header);
        // The atom is the header's atom field, followed by its body, inside the scratch buffer; it
        // is valid only during deliver, because the next read overwrites it.
        deliver(header.port, reinterpret_cast<const LV2_Atom*>(bytes + offsetof(Header, atom)));
    }
}

float LV2UIPortBridge::outputValue(uint32_t port) const {
    // A port outside the layout reads as 0.
    return port < layout_.ports.size() ? outputs_[port].load(std::memory_order_relaxed) : 0.0f;
}
