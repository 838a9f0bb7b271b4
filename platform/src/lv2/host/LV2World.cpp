/*
 * Owns the process-wide lilv world and a set of URI nodes built once for queries. Before the world
 * exists, `loadOnly` can restrict it to a list of bundle URIs; `shared` builds it on first use,
 * from that list or from the usual search. Each query takes `lock()` around its lilv calls.
 * `pluginWithURI` finds a loaded plugin, `isInstrument` walks its class ancestry, and `bundlesOf`
 * lists the bundle directories holding a plugin's data, its UIs and the lv2core and units
 * vocabularies.
 */
#include "LV2World.h"

#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/port-props/port-props.h>
#include <lv2/resize-port/resize-port.h>
#include <lv2/units/units.h>

#include <unistd.h>

#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace {

constexpr const char* kDoapName = "http://usefulinc.com/ns/doap#name";
constexpr const char* kSeeAlso = "http://www.w3.org/2000/01/rdf-schema#seeAlso";

// The LV2 vocabularies whose data the platform reads besides a plugin's own:
// lv2core (the plugin classes) and units (unit symbols).
constexpr const char* kNeededVocabularies[] = {"http://lv2plug.in/ns/lv2core", "http://lv2plug.in/ns/extensions/units"};

// A function-local static, so the list exists on first use whatever the order of static
// initialisation.
std::optional<std::vector<std::string>>& chosenBundles() {
    static std::optional<std::vector<std::string>> bundles;
    return bundles;
}
// Set once `shared` begins building the world; from then on `loadOnly` refuses.
std::atomic<bool> worldMade{false};

// The directory URI (with its closing slash) of a file URI.
std::string directoryOf(const std::string& fileURI) {
    const size_t slash = fileURI.rfind('/');
    return slash == std::string::npos ? std::string() : fileURI.substr(0, slash + 1);
}

} // namespace

LV2World& LV2World::shared() {
    // Never destroyed: instances made from its plugins may outlive static destruction.
    static LV2World* world = [] {
        worldMade.store(true);
        // Passes the chosen list when `loadOnly` set one, else null, which loads everything.
        return new LV2World(chosenBundles() ? &*chosenBundles() : nullptr);
    }();
    return *world;
}

bool LV2World::loadOnly(std::vector<std::string> bundleURIs) {
    // After the world is built the call changes nothing and returns false; earlier calls each
    // replace the list.
    if (worldMade.load()) return false;
    chosenBundles() = std::move(bundleURIs);
    return true;
}

LV2World::LV2World(const std::vector<std::string>* onlyBundles) : world_(lilv_world_new()) {
    if (onlyBundles) {
        for (const std::string& uri : *onlyBundles) {
            LilvNode* bundle = lilv_new_uri(world_, uri.c_str());
            lilv_world_load_bundle(world_, bundle);
            lilv_node_free(bundle);
        }
        // Run after the bundles are loaded, because lilv takes specifications from the bundles
        // already loaded and plugin classes from those specifications.
        lilv_world_load_specifications(world_);
        lilv_world_load_plugin_classes(world_);
    } else {
        // Honours LV2_PATH, else the usual system and user directories.
        lilv_world_load_all(world_);
    }
    // Built once and never freed, like the world that owns them.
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
    // Null when no loaded plugin has that URI.
    const LilvPlugin* plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world_), node);
    lilv_node_free(node);
    return plugin;
}

std::vector<std::string> LV2World::bundlesOf(const LilvPlugin* plugin) {
    auto guard = lock();
    // A null plugin, or one whose bundle is not a URI, gives an empty list.
    const LilvNode* own = plugin ? lilv_plugin_get_bundle_uri(plugin) : nullptr;
    if (!own || !lilv_node_is_uri(own)) return {};
    std::vector<std::string> bundles;
    std::set<std::string> seen;
    // Only directories that are bundles (a manifest each): lilv complains
    // of any other.
    auto add = [&](std::string uri) {
        // Skips empty URIs, non-directories (no closing slash) and repeats. A URI enters `seen`
        // before the manifest check, so a non-bundle directory is tested only once.
        if (uri.empty() || uri.back() != '/' || !seen.insert(uri).second) return;
        char* path = lilv_file_uri_parse((uri + "manifest.ttl").c_str(), nullptr);
        const bool isBundle = path && ::access(path, R_OK) == 0;
        lilv_free(path);
        if (isBundle) bundles.push_back(std::move(uri));
    };
    // The plugin's own bundle comes first; the rest follow in the order they are found.
    add(lilv_node_as_uri(own));
    const LilvNodes* data = lilv_plugin_get_data_uris(plugin);
    LILV_FOREACH (nodes, i, data) add(directoryOf(lilv_node_as_uri(lilv_nodes_get(data, i))));
    if (LilvUIs* uis = lilv_plugin_get_uis(plugin)) {
        LILV_FOREACH (uis, i, uis) {
            const LilvUI* ui = lilv_uis_get(uis, i);
            if (const LilvNode* bundle = lilv_ui_get_bundle_uri(ui)) add(lilv_node_as_uri(bundle));
        }
        lilv_uis_free(uis);
    }
    LilvNode* seeAlso = lilv_new_uri(world_, kSeeAlso);
    // Adds the directories of the files each vocabulary names through rdfs:seeAlso in the loaded
    // data.
    for (const char* vocabulary : kNeededVocabularies) {
        LilvNode* subject = lilv_new_uri(world_, vocabulary);
        if (LilvNodes* files = lilv_world_find_nodes(world_, subject, seeAlso, nullptr)) {
            LILV_FOREACH (nodes, i, files) {
                const LilvNode* file = lilv_nodes_get(files, i);
                if (lilv_node_is_uri(file)) add(directoryOf(lilv_node_as_uri(file)));
            }
            lilv_nodes_free(files);
        }
        lilv_node_free(subject);
    }
    lilv_node_free(seeAlso);
    return bundles;
}

// Walks up the class hierarchy; a class that names an unknown parent ends the walk.
bool LV2World::isInstrument(const LilvPlugin* plugin) {
    auto guard = lock();
    const LilvPluginClasses* classes = lilv_world_get_plugin_classes(world_);
    const LilvPluginClass* pluginClass = lilv_plugin_get_class(plugin);
    // The depth limit ends the walk when class data forms a cycle.
    for (int depth = 0; pluginClass && depth < 32; ++depth) {
        if (lilv_node_equals(lilv_plugin_class_get_uri(pluginClass), nodes_.instrumentClass)) return true;
        const LilvNode* parent = lilv_plugin_class_get_parent_uri(pluginClass);
        // A class with no parent ends the walk without a match.
        if (!parent) return false;
        pluginClass = lilv_plugin_classes_get_by_uri(classes, parent);
    }
    return false;
}
