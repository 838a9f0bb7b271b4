// What the panel of the platform's own instruments sees of its unit, and the
// hook through which the UI library installs the panel.
//
// The folder editing/ is all that the core library shows the UI library
// (SorvanePlatformUI) of itself beyond the public headers: the editors are
// built there, on the window system, and reach units only through these
// models, which the core makes for each unit that asks for its editor.
#pragma once

#include <Platform/AUParameters.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class NSViewController;

class InstrumentPanelModel {
public:
    virtual ~InstrumentPanelModel();

    // The unit's name, when it has one.
    virtual std::optional<std::string> name() const = 0;
    virtual AUParameterTreePtr parameterTree() const = 0;
    // The sounds a program can choose, by name, in the order the panel lists them.
    virtual std::vector<std::string> patchNames() const = 0;
    // Which of them the panel's channel plays now (MIDI and restored states
    // change it too). Any thread.
    virtual size_t currentPatch() const = 0;
    // Makes the panel's channel play one of them. Any thread.
    virtual void choosePatch(size_t patch) = 0;
};

// Makes the panel's view controller for a unit; called on a thread of its
// own, never the main thread.
using InstrumentPanelFactory =
    std::function<std::shared_ptr<NSViewController>(std::shared_ptr<InstrumentPanelModel> model)>;

// Installed by the UI library when it is loaded; without it the platform's
// instruments answer a request for their view controller with none.
void setInstrumentPanelFactory(InstrumentPanelFactory factory);
// The installed factory, or an empty function.
InstrumentPanelFactory instrumentPanelFactory();
