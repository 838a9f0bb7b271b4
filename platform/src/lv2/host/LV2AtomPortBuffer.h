// The buffer of one atom port: an input carries an event sequence (MIDI
// events stamped with their frame inside the run), an output is handed over
// empty with its capacity. Allocated once; nothing allocates per run.
#pragma once

#include <lv2/atom/atom.h>
#include <lv2/urid/urid.h>

#include <cstdint>
#include <memory>

class LV2AtomPortBuffer {
public:
    explicit LV2AtomPortBuffer(uint32_t capacity);

    void* data() { return words_.get(); }
    uint32_t capacity() const { return capacity_; }

    // An empty sequence with frame time stamps.
    void clearInput(LV2_URID sequenceType);
    // Appends one MIDI message at `frame`; false when the buffer is full.
    bool appendMIDI(uint32_t frame, const uint8_t* bytes, uint32_t length, LV2_URID midiEventType);
    // Appends any atom event at `frame`; false when the buffer is full.
    bool appendEvent(uint32_t frame, LV2_URID type, uint32_t size, const void* body);
    // What the plugin wrote to an output: its sequence, or null when it
    // wrote none.
    const LV2_Atom_Sequence* outputSequence(LV2_URID sequenceType);
    // The whole capacity offered to the plugin for its output.
    void prepareOutput(LV2_URID chunkType);

private:
    LV2_Atom_Sequence* sequence() { return reinterpret_cast<LV2_Atom_Sequence*>(words_.get()); }

    uint32_t capacity_;
    std::unique_ptr<uint64_t[]> words_;  // 64-bit words: atoms are 8-byte aligned
};
