// LV2 instruments of the probe bundle with more than two audio outputs, for
// the checks of how every output reaches the stereo bus. While a note is held
// (from the frame of its note-on to the frame of its note-off) output k
// (k = 1, 2, ...) holds the constant level 2^(k-1) / 2048, silence
// otherwise: what reaches each channel is a sum that names the outputs in it.
//
// Plugins (see outputs.ttl): outputs-four (four outputs without
// designations) and outputs-grouped (nine outputs: a designated main pair,
// then outputs designated left, right and center, a mono group's member and
// three without designation).
#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/urid/urid.h>

#include <cstdint>
#include <cstring>

namespace {

constexpr uint32_t kMostOutputs = 9;

struct Outputs {
    uint32_t count = 0;
    LV2_URID midiEvent = 0;
    const LV2_Atom_Sequence* midiIn = nullptr;
    float* out[kMostOutputs] = {};
    int note = -1;
};

uint32_t outputCount(const char* uri) { return std::strstr(uri, ":outputs-grouped") ? 9 : 4; }

LV2_Handle instantiate(const LV2_Descriptor* descriptor, double, const char*, const LV2_Feature* const* features) {
    const LV2_URID_Map* map = nullptr;
    for (; features && *features; ++features)
        if (std::strcmp((*features)->URI, LV2_URID__map) == 0) map = static_cast<const LV2_URID_Map*>((*features)->data);
    if (!map) return nullptr;
    auto* outputs = new Outputs();
    outputs->count = outputCount(descriptor->URI);
    outputs->midiEvent = map->map(map->handle, LV2_MIDI__MidiEvent);
    return outputs;
}

// Port 0 takes MIDI; ports 1 to count are the audio outputs.
void connectPort(LV2_Handle handle, uint32_t port, void* data) {
    auto* outputs = static_cast<Outputs*>(handle);
    if (port == 0) outputs->midiIn = static_cast<const LV2_Atom_Sequence*>(data);
    else if (port <= outputs->count) outputs->out[port - 1] = static_cast<float*>(data);
}

void activate(LV2_Handle handle) { static_cast<Outputs*>(handle)->note = -1; }

void fill(Outputs* outputs, uint32_t from, uint32_t to) {
    for (uint32_t k = 0; k < outputs->count; ++k) {
        const float level = outputs->note >= 0 ? float(1u << k) / 2048.0f : 0.0f;
        for (uint32_t i = from; i < to; ++i) outputs->out[k][i] = level;
    }
}

void run(LV2_Handle handle, uint32_t frames) {
    auto* outputs = static_cast<Outputs*>(handle);
    uint32_t done = 0;
    LV2_ATOM_SEQUENCE_FOREACH (outputs->midiIn, event) {
        if (event->body.type != outputs->midiEvent || event->body.size < 3) continue;
        const auto at = uint32_t(event->time.frames) < frames ? uint32_t(event->time.frames) : frames;
        fill(outputs, done, at);
        done = at;
        const auto* bytes = reinterpret_cast<const uint8_t*>(event + 1);
        const uint8_t kind = bytes[0] & 0xF0;
        if (kind == 0x90 && bytes[2] > 0) outputs->note = bytes[1];
        else if ((kind == 0x80 || kind == 0x90) && bytes[1] == outputs->note) outputs->note = -1;
    }
    fill(outputs, done, frames);
}

void cleanup(LV2_Handle handle) { delete static_cast<Outputs*>(handle); }

const void* extensionData(const char*) { return nullptr; }

const LV2_Descriptor kDescriptors[] = {
    {"urn:sorvane:test:lv2:outputs-four", instantiate, connectPort, activate, run, nullptr, cleanup, extensionData},
    {"urn:sorvane:test:lv2:outputs-grouped", instantiate, connectPort, activate, run, nullptr, cleanup, extensionData},
};

} // namespace

extern "C" LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
    return index < sizeof kDescriptors / sizeof kDescriptors[0] ? &kDescriptors[index] : nullptr;
}
