/*
 * Reads an LV2 plugin's ports through lilv into an LV2PortLayout. `read` holds the world's lock
 * throughout and fills one LV2Port per port index with its kind, symbol, name, control range,
 * flags, atom buffer size and MIDI support. It collects audio outputs and control inputs in port
 * order, gives each audio output past the first two a bus side through `lv2BusSides`, and picks
 * the MIDI input last. Each helper queries one aspect of one port, and every node a helper obtains
 * with lilv_port_get or lilv_new_uri is freed before it returns.
 */
#include "LV2PortLayout.h"

#include <lv2/port-groups/port-groups.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// The atom buffer size when a port names no larger resize-port minimum; a smaller minimum never
// shrinks it.
constexpr uint32_t kDefaultAtomBufferSize = 65536;

// Only string and URI nodes give text; a null node or a literal of another type (such as a number)
// gives an empty string.
std::string nodeText(const LilvNode* node) {
    return node && (lilv_node_is_string(node) || lilv_node_is_uri(node)) ? lilv_node_as_string(node) : std::string();
}

// The unit's URI, and its symbol when the world knows it (else the URI).
void readUnit(LV2World& world, const LilvPlugin* plugin, const LilvPort* port, LV2Port& out) {
    // Without a unit both `unit` and `unitURI` stay empty; a literal unit keeps its own text and
    // no `unitURI`.
    LilvNode* unit = lilv_port_get(plugin, port, world.nodes().unit);
    if (!unit) return;
    out.unit = nodeText(unit);
    if (lilv_node_is_uri(unit)) {
        out.unitURI = out.unit;
        // A blank symbol leaves the URI as the display text.
        if (LilvNode* symbol = lilv_world_get(world.world(), unit, world.nodes().unitSymbol, nullptr)) {
            if (!nodeText(symbol).empty()) out.unit = nodeText(symbol);
            lilv_node_free(symbol);
        }
    }
    lilv_node_free(unit);
}

// Integer literals are converted; a string, a URI or any other node falls back as if the value
// were absent.
float asFloat(const LilvNode* node, float fallback) {
    if (!node) return fallback;
    if (lilv_node_is_float(node) || lilv_node_is_int(node)) return lilv_node_as_float(node);
    return fallback;
}

void readControlRange(LV2World& world, const LilvPlugin* plugin, const LilvPort* port, LV2Port& out) {
    LilvNode *def = nullptr, *min = nullptr, *max = nullptr;
    lilv_port_get_range(plugin, port, &def, &min, &max);
    out.minimum = asFloat(min, std::numeric_limits<float>::lowest());
    out.maximum = asFloat(max, std::numeric_limits<float>::max());
    // The default falls back to the minimum only when a minimum node exists: min 20 and no default
    // give 20; neither gives 0. A minimum node that is not a number makes both the float type's
    // lowest value.
    out.defaultValue = asFloat(def, min ? out.minimum : 0.0f);
    lilv_node_free(def);
    lilv_node_free(min);
    lilv_node_free(max);
    // Ranges relative to the sample rate are given at the fixed host rate.
    if (lilv_port_has_property(plugin, port, world.nodes().sampleRate)) {
        // Only bounds the plugin gave are scaled, so the float-type limits are never multiplied.
        // For example, a max of 0.5 becomes 22050. The default is always scaled, including one
        // taken from the minimum: a min of 0.001 with no default gives 44.1 for both.
        if (min) out.minimum *= 44100.0f;
        if (max) out.maximum *= 44100.0f;
        out.defaultValue *= 44100.0f;
    }
    const auto& nodes = world.nodes();
    // These flags and the unit are read only here, so they are set for control inputs alone.
    out.toggled = lilv_port_has_property(plugin, port, nodes.toggled);
    out.integer = lilv_port_has_property(plugin, port, nodes.integer);
    out.enumeration = lilv_port_has_property(plugin, port, nodes.enumeration);
    out.logarithmic = lilv_port_has_property(plugin, port, nodes.logarithmic);
    readUnit(world, plugin, port, out);
}

// For example, a minimumSize of 131072 gives 131072, 1024 gives 65536, and a non-integer or
// non-positive value is ignored.
uint32_t atomBufferSize(LV2World& world, const LilvPlugin* plugin, const LilvPort* port) {
    uint32_t size = kDefaultAtomBufferSize;
    if (LilvNode* minimum = lilv_port_get(plugin, port, world.nodes().minimumSize)) {
        if (lilv_node_is_int(minimum) && lilv_node_as_int(minimum) > 0)
            size = std::max<uint32_t>(size, uint32_t(lilv_node_as_int(minimum)));
        lilv_node_free(minimum);
    }
    return size;
}

// What an audio output's data says of its place in a stereo mix: its
// channel designation, and whether its group is a mono group.
LV2OutputRole outputRole(LV2World& world, const LilvPlugin* plugin, const LilvPort* port) {
    std::string designation;
    if (LilvNode* node = lilv_port_get(plugin, port, world.nodes().designation)) {
        // A literal designation is ignored and counts as none.
        if (lilv_node_is_uri(node)) designation = lilv_node_as_uri(node);
        lilv_node_free(node);
    }
    bool inMonoGroup = false;
    // The group property and the two nodes below are made and freed per call because the world's
    // node set does not hold them.
    LilvNode* groupProperty = lilv_new_uri(world.world(), LV2_PORT_GROUPS__group);
    if (LilvNode* group = lilv_port_get(plugin, port, groupProperty)) {
        LilvNode* type = lilv_new_uri(world.world(), LILV_NS_RDF "type");
        LilvNode* monoGroup = lilv_new_uri(world.world(), LV2_PORT_GROUPS__MonoGroup);
        // Asks whether the group node carries an rdf:type of pg:MonoGroup.
        inMonoGroup = lilv_world_ask(world.world(), group, type, monoGroup);
        lilv_node_free(monoGroup);
        lilv_node_free(type);
        lilv_node_free(group);
    }
    lilv_node_free(groupProperty);
    return lv2OutputRole(designation, inMonoGroup);
}

} // namespace

std::optional<LV2PortLayout> LV2PortLayout::read(LV2World& world, const LilvPlugin* plugin, std::string* error) {
    auto guard = world.lock();
    const LV2Nodes& nodes = world.nodes();
    LV2PortLayout layout;
    // Sized up front so that `ports[i]` is always the port with index i.
    const uint32_t count = lilv_plugin_get_num_ports(plugin);
    layout.ports.resize(count);
    for (uint32_t index = 0; index < count; ++index) {
        const LilvPort* port = lilv_plugin_get_port_by_index(plugin, index);
        LV2Port& out = layout.ports[index];
        out.index = index;
        out.symbol = nodeText(lilv_port_get_symbol(plugin, port));
        if (LilvNode* name = lilv_port_get_name(plugin, port)) {
            out.name = nodeText(name);
            lilv_node_free(name);
        }
        // A port without a usable name is shown by its symbol.
        if (out.name.empty()) out.name = out.symbol;
        const bool input = lilv_port_is_a(plugin, port, nodes.inputPort);
        const bool output = lilv_port_is_a(plugin, port, nodes.outputPort);
        // A port that is both input and output, or neither, is Unused and is rejected below unless
        // its connection is optional.
        if (input == output) {
            out.kind = LV2PortKind::Unused;
        } else if (lilv_port_is_a(plugin, port, nodes.audioPort)) {
            out.kind = input ? LV2PortKind::AudioInput : LV2PortKind::AudioOutput;
            // Here `output` is the opposite of `input`, so audioOutputs lists exactly the audio
            // outputs, in index order.
            if (output) layout.audioOutputs.push_back(index);
        } else if (lilv_port_is_a(plugin, port, nodes.controlPort)) {
            out.kind = input ? LV2PortKind::ControlInput : LV2PortKind::ControlOutput;
            // Control outputs get no range, flags or unit.
            if (input) {
                readControlRange(world, plugin, port, out);
                layout.controlInputs.push_back(index);
            }
        } else if (lilv_port_is_a(plugin, port, nodes.cvPort)) {
            out.kind = input ? LV2PortKind::CVInput : LV2PortKind::CVOutput;
        } else if (lilv_port_is_a(plugin, port, nodes.atomPort)) {
            out.kind = input ? LV2PortKind::AtomInput : LV2PortKind::AtomOutput;
            out.bufferSize = atomBufferSize(world, plugin, port);
            // Only atom inputs can take MIDI; atom outputs keep takesMIDI false.
            out.takesMIDI = input && lilv_port_supports_event(plugin, port, nodes.midiEvent);
        } else {
            out.kind = LV2PortKind::Unused;
        }
        // The first unusable port ends the whole read. The description is written only when the
        // caller gave somewhere to put it.
        if (out.kind == LV2PortKind::Unused && !lilv_port_has_property(plugin, port, nodes.connectionOptional)) {
            if (error) *error = "port \"" + out.symbol + "\" is of a kind this host cannot connect";
            return std::nullopt;
        }
    }
    // Outputs past the main pair are mixed into the bus.
    if (layout.audioOutputs.size() > 2) {
        std::vector<LV2OutputRole> roles;
        for (size_t i = 2; i < layout.audioOutputs.size(); ++i)
            roles.push_back(outputRole(world, plugin, lilv_plugin_get_port_by_index(plugin, layout.audioOutputs[i])));
        const std::vector<LV2BusSide> sides = lv2BusSides(roles);
        for (size_t i = 0; i < sides.size(); ++i) layout.mixedOutputs.push_back({layout.audioOutputs[i + 2], sides[i]});
    }
    // MIDI goes to the atom input designated as the plugin's control port,
    // else to the first atom input that takes MIDI.
    for (const LV2Port& port : layout.ports) {
        if (!port.takesMIDI) continue;
        const LilvPort* lilvPort = lilv_plugin_get_port_by_index(plugin, port.index);
        LilvNode* designation = lilv_port_get(plugin, lilvPort, nodes.designation);
        const bool isControl = designation && lilv_node_equals(designation, nodes.controlDesignation);
        lilv_node_free(designation);
        // A control-designated MIDI input wins over any earlier one and ends the search.
        if (isControl) {
            layout.midiInput = port.index;
            break;
        }
        // Otherwise the first MIDI input seen is kept; when no port takes MIDI, midiInput stays
        // empty.
        if (!layout.midiInput) layout.midiInput = port.index;
    }
    return layout;
}
