// The ports of an LV2 plugin as the instrument unit connects them: which
// audio outputs feed the unit's two channels, which atom input takes MIDI,
// and for every control input its name, unit, range and default.
#pragma once

#include "LV2OutputMix.h"
#include "LV2World.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

enum class LV2PortKind {
    AudioInput,
    AudioOutput,
    ControlInput,
    ControlOutput,
    CVInput,
    CVOutput,
    AtomInput,
    AtomOutput,
    Unused,  // a port of a kind this host does not know, whose connection is optional
};

struct LV2Port {
    uint32_t index = 0;
    LV2PortKind kind = LV2PortKind::Unused;
    std::string symbol;
    std::string name;
    // Control inputs. A bound the plugin does not give is the float type's
    // own (the port takes any value); a missing default is the minimum, else 0.
    float minimum = 0.0f, maximum = 0.0f, defaultValue = 0.0f;
    std::string unitURI;  // empty when none
    std::string unit;     // the unit's symbol ("Hz", "dB", ...), else its URI; empty when none
    bool toggled = false, integer = false, enumeration = false, logarithmic = false;
    // Atom ports.
    bool takesMIDI = false;
    uint32_t bufferSize = 0;
};

struct LV2PortLayout {
    std::vector<LV2Port> ports;  // by index
    std::vector<uint32_t> audioOutputs;  // port indices in order; the first two feed left and right
    std::vector<LV2MixedOutput> mixedOutputs;  // the others, each with where it is mixed in (LV2OutputMix.h)
    std::optional<uint32_t> midiInput;   // the atom input that takes MIDI
    std::vector<uint32_t> controlInputs; // port indices in order

    // Reads the plugin's ports (world locked). Fails with a description
    // naming the port when one cannot be connected.
    static std::optional<LV2PortLayout> read(LV2World& world, const LilvPlugin* plugin, std::string* error);
};
