#include "LV2World.h"

#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/port-props/port-props.h>
#include <lv2/resize-port/resize-port.h>
#include <lv2/units/units.h>

#include <string>

namespace {

constexpr const char* kDoapName = "http://usefulinc.com/ns/doap#name";

} // namespace

LV2World& LV2World::shared() {
    // Never destroyed: instances made from its plugins may outlive static destruction.
    static LV2World* world = new LV2World();
    return *world;
}

LV2World::LV2World() : world_(lilv_world_new()) {
    // Honours LV2_PATH, else the usual system and user directories.
    lilv_world_load_all(world_);
    auto uri = [this](const char* text) { return lilv_new_uri(world_, text); };
    nodes_.instrumentClass = uri(LV2_CORE__InstrumentPlugin);
    nodes_.audioPort = uri(LV2_CORE__AudioPort);
    nodes_.controlPort = uri(LV2_CORE__ControlPort);
    nodes_.cvPort = uri(LV2_CORE__CVPort);
    nodes_.atomPort = uri(LV2_ATOM__AtomPort);
    nodes_.inputPort = uri(LV2_CORE__InputPort);
    nodes_.outputPort = uri(LV2_CORE__OutputPort);
    nodes_.midiEvent = uri(LV2_MIDI__MidiEvent);
    nodes_.connectionOptional = uri(LV2_CORE__connectionOptional);
    nodes_.controlDesignation = uri(LV2_CORE__control);
    nodes_.designation = uri(LV2_CORE__designation);
    nodes_.minimumSize = uri(LV2_RESIZE_PORT__minimumSize);
    nodes_.unit = uri(LV2_UNITS__unit);
    nodes_.unitSymbol = uri(LV2_UNITS__symbol);
    nodes_.doapName = uri(kDoapName);
    nodes_.hardRTCapable = uri(LV2_CORE__hardRTCapable);
    nodes_.inPlaceBroken = uri(LV2_CORE__inPlaceBroken);
    nodes_.isLive = uri(LV2_CORE__isLive);
    nodes_.toggled = uri(LV2_CORE__toggled);
    nodes_.integer = uri(LV2_CORE__integer);
    nodes_.enumeration = uri(LV2_CORE__enumeration);
    nodes_.sampleRate = uri(LV2_CORE__sampleRate);
    nodes_.logarithmic = uri(LV2_PORT_PROPS__logarithmic);
}

const LilvPlugin* LV2World::pluginWithURI(const char* uri) {
    auto guard = lock();
    LilvNode* node = lilv_new_uri(world_, uri);
    const LilvPlugin* plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world_), node);
    lilv_node_free(node);
    return plugin;
}

// Walks up the class hierarchy; a class that names an unknown parent ends the walk.
bool LV2World::isInstrument(const LilvPlugin* plugin) {
    auto guard = lock();
    const LilvPluginClasses* classes = lilv_world_get_plugin_classes(world_);
    const LilvPluginClass* pluginClass = lilv_plugin_get_class(plugin);
    for (int depth = 0; pluginClass && depth < 32; ++depth) {
        if (lilv_node_equals(lilv_plugin_class_get_uri(pluginClass), nodes_.instrumentClass)) return true;
        const LilvNode* parent = lilv_plugin_class_get_parent_uri(pluginClass);
        if (!parent) return false;
        pluginClass = lilv_plugin_classes_get_by_uri(classes, parent);
    }
    return false;
}
