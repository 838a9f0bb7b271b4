// The editor of a plugin that runs in a plugin process, as a view controller
// of the host: the process shows the plugin's own editor in a plug window
// (PluginProcessEditor.h), and this controller's view embeds it (XEmbed, a
// GtkSocket), so that a person sees one window with the host's title bar.
//
// The sizes the editor asks for become the controller's preferred size; the
// controls it writes reach the host's unit (get_parameters reports them) over
// the editor's channel. When the process ends while the editor is shown, the
// embedded area goes and a label says that the plugin has ended; the window
// stays until it is closed. When the controller goes, the plug window is
// handed back to the process before the view's window goes, and the process
// frees its editor.
#pragma once

#include "pluginprocess/PluginProcessUnit.h"

#include <Platform/NSView.h>

#include <memory>
#include <string>

class PluginProcessViewController : public NSViewController {
public:
    // The editor's view, once its plug window is there to embed; nothing
    // (the process then frees its editor) when it is not. Main thread.
    static std::shared_ptr<PluginProcessViewController> make(std::shared_ptr<PluginProcessUnit> unit,
                                                             PluginProcessUnit::Editor editor);
    // The embedding ends on the main thread.
    ~PluginProcessViewController() override;

    class Embedding;

private:
    PluginProcessViewController() = default;

    std::shared_ptr<Embedding> embedding_;
};
