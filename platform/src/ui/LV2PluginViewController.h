// An LV2 instrument's own editor (an X11 or GTK 3 plugin UI), wrapped by
// suil in a GTK widget, as the unit's view controller. The editor's writes
// to control inputs set the unit's parameters and its atom messages reach
// the plugin at the start of the next render; the plugin's control and atom
// outputs, and parameter values set elsewhere, reach the editor on the main
// loop about 30 times a second. Sizes the editor asks for become the
// controller's preferred size.
#pragma once

#include <Platform/NSView.h>

#include <memory>
#include <optional>
#include <string>

class LV2EditorModel;

// An editor of the plugin that suil can show inside a GTK 3 window.
struct LV2EditorChoice {
    std::string uiURI, typeURI, bundlePath, binaryPath;
};

class LV2PluginViewController : public NSViewController {
public:
    // The plugin's first editor that suil can wrap for GTK 3 (X11 or GTK 3
    // only: a GTK 2 or Qt editor cannot live in this process) and that asks
    // for no feature beyond those offered; nothing, with a log line saying
    // why, when there is none. Any thread.
    static std::optional<LV2EditorChoice> chooseEditor(const LV2EditorModel& model);
    // Makes the editor; nothing when suil or the editor fails. Main thread.
    static std::shared_ptr<LV2PluginViewController> make(std::shared_ptr<LV2EditorModel> model,
                                                         const LV2EditorChoice& choice);
    // The editor is freed on the main thread, before the unit can go.
    ~LV2PluginViewController() override;

    class Session;

private:
    LV2PluginViewController() = default;

    std::shared_ptr<Session> session_;
};
