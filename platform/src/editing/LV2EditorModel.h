// What an LV2 plugin's own editor sees of the plugin's unit, and the hook
// through which the UI library installs the editors (see InstrumentPanelModel.h
// for the folder's part).
//
// The editor lives on the main thread; the plugin runs on the render thread.
// Control inputs are the unit's parameters (address = port index); atom
// messages go to the plugin through the unit and the plugin's outputs come
// back from it, without the render ever waiting for the editor.
#pragma once

#include <Platform/AUParameters.h>

#include <lv2/atom/atom.h>
#include <lv2/urid/urid.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class NSViewController;

// An editor the plugin declares.
struct LV2EditorDescription {
    std::string uri;
    std::vector<std::string> classes;           // its kinds (ui:X11UI, ui:GtkUI, ...)
    std::string bundlePath, binaryPath;         // file-system paths
    std::vector<std::string> requiredFeatures;  // feature URIs
};

// A port of the plugin as its editor addresses it.
struct LV2EditorPort {
    enum class Kind { controlInput, controlOutput, other };
    uint32_t index = 0;
    Kind kind = Kind::other;
    std::string symbol;
};

class LV2EditorModel {
public:
    virtual ~LV2EditorModel();

    virtual const std::string& name() const = 0;
    virtual const std::string& pluginURI() const = 0;
    // The editors the plugin declares, in its data's order. Any thread.
    virtual std::vector<LV2EditorDescription> editors() const = 0;
    // Every port, by index.
    virtual const std::vector<LV2EditorPort>& ports() const = 0;
    virtual double sampleRate() const = 0;
    virtual AUParameterTreePtr parameterTree() const = 0;

    // The process's URID map, shared with the plugin.
    virtual LV2_URID mapURI(const char* uri) = 0;
    virtual LV2_URID_Map* uridMap() = 0;
    virtual LV2_URID_Unmap* uridUnmap() = 0;

    // While an editor is attached, the render keeps the plugin's outputs for it.
    virtual void attachEditor() = 0;
    virtual void detachEditor() = 0;
    // An atom message for an atom input, delivered at the start of the next
    // render; false when the port takes none or the message does not fit now.
    virtual bool sendToPlugin(uint32_t port, const LV2_Atom* atom) = 0;
    // The value the plugin last wrote to a control output.
    virtual float outputValue(uint32_t port) const = 0;
    // The editor wrote a control input: the parameter at that address now
    // has this value. Main thread; the base model does nothing more.
    virtual void editorWroteControl(uint32_t port, float value);
    // The plugin's atom output events since the last call, in order.
    virtual void drainFromPlugin(const std::function<void(uint32_t port, const LV2_Atom* atom)>& deliver) = 0;
};

// Makes the editor's view controller, or nothing when the plugin has none
// that can be shown; called on a thread of its own, never the main thread.
using LV2EditorViewFactory = std::function<std::shared_ptr<NSViewController>(std::shared_ptr<LV2EditorModel> model)>;

// Installed by the UI library when it is loaded; without it LV2 instruments
// answer a request for their view controller with none.
void setLV2EditorViewFactory(LV2EditorViewFactory factory);
// The installed factory, or an empty function.
LV2EditorViewFactory lv2EditorViewFactory();
