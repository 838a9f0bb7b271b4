/*
 * Adapts one shared LV2InstrumentUnit to the LV2EditorModel interface that plugin editors are
 * written against. Port descriptions are copied once at construction, while the list of editors is
 * read from lilv on each call, under the shared world's lock. Sample rate and parameter tree come
 * straight from the unit. URID mapping goes to the process-wide LV2URIDMap. Attaching, sending,
 * reading outputs and draining events all pass through the unit's uiPorts() bridge, so
 * attachEditor is expected before that traffic and detachEditor after it.
 */
#include "LV2UnitEditorModel.h"

#include "lv2/host/LV2InstrumentUnit.h"
#include "lv2/host/LV2URIDMap.h"
#include "lv2/host/LV2World.h"

#include <lilv/lilv.h>
#include <lv2/core/lv2.h>

namespace {

// Turns a file URI node into a local path; empty when the node is null or lilv cannot parse it as
// a file URI. The string lilv returns is freed here, so the caller owns only the copy.
std::string filePath(const LilvNode* node) {
    if (!node) return {};
    char* path = lilv_file_uri_parse(lilv_node_as_uri(node), nullptr);
    std::string result = path ? path : "";
    lilv_free(path);
    return result;
}

// Only control inputs and outputs keep their own kind; audio, atom and every other host port kind
// fall into other.
LV2EditorPort::Kind editorKind(LV2PortKind kind) {
    switch (kind) {
    case LV2PortKind::ControlInput: return LV2EditorPort::Kind::controlInput;
    case LV2PortKind::ControlOutput: return LV2EditorPort::Kind::controlOutput;
    default: return LV2EditorPort::Kind::other;
    }
}

// The features an editor requires (world locked).
std::vector<std::string> requiredFeatures(LilvWorld* world, const LilvUI* ui) {
    // The node is made here and freed at the end, so each call allocates and releases its own
    // query key.
    LilvNode* required = lilv_new_uri(world, LV2_CORE__requiredFeature);
    // The UI's own data is loaded into the world first, so that its requiredFeature statements can
    // be found at all.
    lilv_world_load_resource(world, lilv_ui_get_uri(ui));
    LilvNodes* features = lilv_world_find_nodes(world, lilv_ui_get_uri(ui), required, nullptr);
    std::vector<std::string> uris;
    LILV_FOREACH (nodes, i, features) {
        const LilvNode* feature = lilv_nodes_get(features, i);
        // Only URI objects are kept; literal or blank objects of requiredFeature are skipped.
        if (lilv_node_is_uri(feature)) uris.emplace_back(lilv_node_as_uri(feature));
    }
    lilv_nodes_free(features);
    lilv_node_free(required);
    return uris;
}

} // namespace

// The port list is a snapshot: ports the unit reports later are not reflected in ports().
LV2UnitEditorModel::LV2UnitEditorModel(std::shared_ptr<LV2InstrumentUnit> unit) : unit_(std::move(unit)) {
    for (const LV2Port& port : unit_->ports().ports) ports_.push_back({port.index, editorKind(port.kind), port.symbol});
}

const std::string& LV2UnitEditorModel::name() const { return unit_->name(); }

const std::string& LV2UnitEditorModel::pluginURI() const { return unit_->pluginURI(); }

std::vector<LV2EditorDescription> LV2UnitEditorModel::editors() const {
    std::vector<LV2EditorDescription> editors;
    // A unit without a plugin has no lilv data to ask, so it offers no editors.
    if (!unit_->plugin()) return editors;
    LV2World& world = LV2World::shared();
    // Held for the whole loop, including the requiredFeatures calls, which expect the world locked
    // and do not lock it themselves.
    auto guard = world.lock();
    LilvUIs* uis = lilv_plugin_get_uis(unit_->plugin());
    LILV_FOREACH (uis, i, uis) {
        const LilvUI* ui = lilv_uis_get(uis, i);
        LV2EditorDescription editor;
        editor.uri = lilv_node_as_uri(lilv_ui_get_uri(ui));
        const LilvNodes* classes = lilv_ui_get_classes(ui);
        LILV_FOREACH (nodes, c, classes) editor.classes.emplace_back(lilv_node_as_uri(lilv_nodes_get(classes, c)));
        // Either path is empty when lilv gives no bundle or binary URI, or when it is not a file
        // URI.
        editor.bundlePath = filePath(lilv_ui_get_bundle_uri(ui));
        editor.binaryPath = filePath(lilv_ui_get_binary_uri(ui));
        editor.requiredFeatures = requiredFeatures(world.world(), ui);
        editors.push_back(std::move(editor));
    }
    lilv_uis_free(uis);
    return editors;
}

double LV2UnitEditorModel::sampleRate() const {
    const auto busses = unit_->outputBusses();
    // Taken from the format of output bus 0; with no busses, or none in the collection, 44100 Hz
    // is reported.
    return busses && busses->count() > 0 ? busses->objectAtIndexedSubscript(0)->format()->sampleRate() : 44100.0;
}

AUParameterTreePtr LV2UnitEditorModel::parameterTree() const { return unit_->parameterTree(); }

LV2_URID LV2UnitEditorModel::mapURI(const char* uri) { return LV2URIDMap::shared().map(uri); }

LV2_URID_Map* LV2UnitEditorModel::uridMap() { return LV2URIDMap::shared().mapFeature(); }

LV2_URID_Unmap* LV2UnitEditorModel::uridUnmap() { return LV2URIDMap::shared().unmapFeature(); }

void LV2UnitEditorModel::attachEditor() { unit_->uiPorts().attach(); }

void LV2UnitEditorModel::detachEditor() { unit_->uiPorts().detach(); }

bool LV2UnitEditorModel::sendToPlugin(uint32_t port, const LV2_Atom* atom) {
    return unit_->uiPorts().sendToPlugin(port, atom);
}

float LV2UnitEditorModel::outputValue(uint32_t port) const { return unit_->uiPorts().outputValue(port); }

void LV2UnitEditorModel::drainFromPlugin(const std::function<void(uint32_t port, const LV2_Atom* atom)>& deliver) {
    unit_->uiPorts().drainFromPlugin(deliver);
}
