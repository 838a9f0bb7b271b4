/*
 * Gives an LV2 atom port a buffer of zeroed 64-bit words, so the sequence in it is 8-byte aligned.
 * clearInput empties it for input, appendMIDI adds events, and prepareOutput marks it as a chunk
 * whose size is the room the plugin may write.
 */
#include "LV2AtomPortBuffer.h"

#include <lv2/atom/util.h>

#include <algorithm>
#include <cstring>

// Rounded down to whole words, e.g. 100 gives 96; a smaller value is first raised to a sequence
// header's size.
LV2AtomPortBuffer::LV2AtomPortBuffer(uint32_t capacity)
    : capacity_(std::max<uint32_t>(capacity, sizeof(LV2_Atom_Sequence)) / 8 * 8),
      words_(new uint64_t[capacity_ / 8]()) {}

void LV2AtomPortBuffer::clearInput(LV2_URID sequenceType) {
    LV2_Atom_Sequence* seq = sequence();
    seq->atom.type = sequenceType;
    seq->body.unit = 0;  // frames
    seq->body.pad = 0;
    lv2_atom_sequence_clear(seq);
}

bool LV2AtomPortBuffer::appendMIDI(uint32_t frame, const uint8_t* bytes, uint32_t length, LV2_URID midiEventType) {
    struct {
        LV2_Atom_Event header;
        uint8_t body[8];
    } event{};
    length = std::min<uint32_t>(length, sizeof event.body);
    event.header.time.frames = frame;
    event.header.body.type = midiEventType;
    event.header.body.size = length;
    std::memcpy(event.body, bytes, length);
    return lv2_atom_sequence_append_event(sequence(), capacity_, &event.header) != nullptr;
}

void LV2AtomPortBuffer::prepareOutput(LV2_URID chunkType) {
    LV2_Atom* atom = &sequence()->atom;
    atom->type = chunkType;
    atom->size = capacity_ - uint32_t(sizeof(LV2_Atom));
}
