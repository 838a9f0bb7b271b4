/*
 * Owns the fixed memory of one atom port and writes LV2 atom sequences into it in place. For an
 * input, clearInput starts an empty frame-stamped sequence each run and appendMIDI or appendEvent
 * add events after it. For an output, prepareOutput offers the full capacity as a chunk, and after
 * the run outputSequence checks what the plugin left there. Each append reports false when the
 * event does not fit.
 */
#include "LV2AtomPortBuffer.h"

#include <lv2/atom/util.h>

#include <algorithm>
#include <cstring>

// The capacity is at least one empty sequence header and is rounded down to whole 8-byte words: 5
// becomes 16, 1001 becomes 1000. The words are zeroed.
LV2AtomPortBuffer::LV2AtomPortBuffer(uint32_t capacity)
    : capacity_(std::max<uint32_t>(capacity, sizeof(LV2_Atom_Sequence)) / 8 * 8),
      words_(new uint64_t[capacity_ / 8]()) {}

void LV2AtomPortBuffer::clearInput(LV2_URID sequenceType) {
    LV2_Atom_Sequence* seq = sequence();
    seq->atom.type = sequenceType;
    seq->body.unit = 0;  // frames
    seq->body.pad = 0;
    // Leaves the atom's size at that of the sequence body alone, which is what appendEvent counts
    // from.
    lv2_atom_sequence_clear(seq);
}

bool LV2AtomPortBuffer::appendMIDI(uint32_t frame, const uint8_t* bytes, uint32_t length, LV2_URID midiEventType) {
    struct {
        LV2_Atom_Event header;
        uint8_t body[8];
    } event{};
    // Messages longer than 8 bytes are cut to their first 8.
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
    // The plugin reads this size as the room it may write into, which is everything after the atom
    // header.
    atom->size = capacity_ - uint32_t(sizeof(LV2_Atom));
}

bool LV2AtomPortBuffer::appendEvent(uint32_t frame, LV2_URID type, uint32_t size, const void* body) {
    LV2_Atom_Sequence* seq = sequence();
    // Bytes already in use, header included; this expects a sequence started by clearInput. For an
    // empty one, used is 16; an event of 3 bytes pads to 8 and needs 16 + 8 = 24, so the sequence
    // grows to 40 bytes.
    const uint32_t used = uint32_t(sizeof(LV2_Atom)) + seq->atom.size;
    const uint32_t needed = uint32_t(sizeof(LV2_Atom_Event)) + lv2_atom_pad_size(size);
    // The size check comes first so that padding a huge size cannot wrap around and look small
    // enough to fit.
    if (size > capacity_ || used + needed > capacity_) return false;
    auto* event = reinterpret_cast<LV2_Atom_Event*>(reinterpret_cast<uint8_t*>(seq) + used);
    event->time.frames = frame;
    event->body.type = type;
    event->body.size = size;
    std::memcpy(event + 1, body, size);
    // The padded size is added so that the next event starts on an 8-byte boundary.
    seq->atom.size += needed;
    return true;
}

const LV2_Atom_Sequence* LV2AtomPortBuffer::outputSequence(LV2_URID sequenceType) {
    const LV2_Atom_Sequence* seq = sequence();
    // A type still equal to the chunk type from prepareOutput means the plugin wrote no sequence;
    // a size under a sequence body or past the buffer is refused.
    if (seq->atom.type != sequenceType || seq->atom.size < sizeof(LV2_Atom_Sequence_Body) ||
        seq->atom.size > capacity_ - sizeof(LV2_Atom))
        return nullptr;
    return seq;
}
