// The LV2 instruments installed on the machine as components of type 'aumu',
// installed after the platform's own instruments and the component modules.
#include "components/ComponentRegistry.h"
#include "LV2Codes.h"
#include "LV2InstrumentUnit.h"
#include "LV2World.h"
#include "lv2/state/LV2StateDirectory.h"
#include "pluginprocess/PluginProcessUnit.h"

#include <Platform/Foundation.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

struct LV2Instrument {
    std::string uri;
    std::optional<std::string> name;
    std::optional<std::string> manufacturer;
};

// Takes ownership of the node and frees it; null, non-text nodes and empty text all give nothing.
std::optional<std::string> takeText(LilvNode* node) {
    if (!node) return std::nullopt;
    std::string text = lilv_node_is_string(node) || lilv_node_is_uri(node) ? lilv_node_as_string(node) : "";
    lilv_node_free(node);
    if (text.empty()) return std::nullopt;
    return text;
}

// The maintainer's name (of the plugin or of its project), else the project's name.
std::optional<std::string> manufacturerOf(LV2World& world, const LilvPlugin* plugin) {
    // The plugin's author name wins; only without one is the project's doap name looked up.
    if (auto author = takeText(lilv_plugin_get_author_name(plugin))) return author;
    LilvNode* project = lilv_plugin_get_project(plugin);
    if (!project) return std::nullopt;
    auto name = takeText(lilv_world_get(world.world(), project, world.nodes().doapName, nullptr));
    // The project node is freed only after it has been used in the query.
    lilv_node_free(project);
    return name;
}

std::vector<LV2Instrument> installedInstruments(LV2World& world) {
    // The world stays locked while every plugin is read, which the lilv getters below rely on.
    auto guard = world.lock();
    std::vector<LV2Instrument> found;
    const LilvPlugins* plugins = lilv_world_get_all_plugins(world.world());
    LILV_FOREACH (plugins, i, plugins) {
        const LilvPlugin* plugin = lilv_plugins_get(plugins, i);
        if (!world.isInstrument(plugin)) continue;
        found.push_back({lilv_node_as_uri(lilv_plugin_get_uri(plugin)), takeText(lilv_plugin_get_name(plugin)),
                         manufacturerOf(world, plugin)});
    }
    return found;
}

// Pairs of every music device registered so far, so that no LV2 instrument is given a code that
// one of them already holds; this must run before any LV2 instrument is added.
LV2TakenCodes codesInstalledBefore() {
    LV2TakenCodes taken;
    AudioComponentDescription instruments{};
    instruments.componentType = kAudioUnitType_MusicDevice;
    for (const auto& component : ComponentRegistry::shared().matching(instruments))
        taken.emplace(component->audioComponentDescription().componentSubType,
                      component->audioComponentDescription().componentManufacturer);
    return taken;
}

AUAudioUnitPtr makeInstrument(const std::string& uri, const AudioComponentDescription& description, uint32_t options,
                              NSErrorPtr* outError) {
    // The URI is fixed at creation; initialisation may still fail, and then null is returned with
    // outError as filled by the unit.
    auto unit = std::make_shared<LV2InstrumentUnit>(uri);
    if (!unit->initWithComponentDescription(description, options, outError)) return nullptr;
    return unit;
}

} // namespace

void registerLV2Instruments() {
    // State directories of instances whose process was killed would stay
    // until the machine cleans its temporary files.
    if (const size_t removed = LV2StateDirectory::removeAbandoned(); removed > 0)
        NSLog("[LV2] Removed %zu state %s left by processes that no longer run from %s", removed,
              removed == 1 ? "directory" : "directories", LV2StateDirectory::temporaryRoot().c_str());
    LV2World& world = LV2World::shared();
    // A plugin without a manufacturer name asks for codes with an empty name, so its manufacturer
    // code comes from its URI.
    const std::vector<LV2Instrument> instruments = installedInstruments(world);
    std::vector<LV2CodeRequest> requests;
    for (const auto& instrument : instruments)
        requests.push_back({instrument.uri, instrument.manufacturer.value_or("")});
    const std::vector<LV2ComponentCodes> codes = assignLV2Codes(requests, codesInstalledBefore());

    // In URI order, the order codes are handed out in.
    std::vector<size_t> order(instruments.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return instruments[a].uri < instruments[b].uri; });
    // Registration follows URI order, while codes stays in request order, so it is indexed by the
    // instrument's original index i.
    for (size_t i : order) {
        const LV2Instrument& instrument = instruments[i];
        AudioComponentDescription description{};
        description.componentType = kAudioUnitType_MusicDevice;
        description.componentSubType = codes[i].subtype;
        description.componentManufacturer = codes[i].manufacturer;
        // Copied out of the instrument so that both factories capture their own string by value.
        const std::string uri = instrument.uri;
        ComponentRegistry::shared().add(std::make_shared<const AVAudioUnitComponent>(
            description, instrument.name, instrument.manufacturer,
            [uri](const AudioComponentDescription& wanted, uint32_t options, NSErrorPtr* outError) {
                return makeInstrument(uri, wanted, options, outError);
            },
            true,
            [uri](const AudioComponentDescription& wanted, uint32_t options, NSErrorPtr* outError) -> AUAudioUnitPtr {
                // The second factory makes the instrument through a plugin process instead of in
                // this process.
                return PluginProcessUnit::instantiateLV2(uri, wanted, options, outError);
            }));
    }
}
