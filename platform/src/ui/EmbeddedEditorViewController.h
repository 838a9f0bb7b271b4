// An editor that another process shows (the plugin's own editor, shown by
// the plugin process it runs in), as a view controller of the host: the
// process shows the editor in a plug window, and this controller's view
// embeds it (XEmbed, a GtkSocket), so that a person sees one window with the
// host's title bar. It sees the editor through its model
// (EmbeddedEditorModel.h).
//
// The sizes the editor asks for become the controller's preferred size.
// When the process lets go of the editor while it is shown (it ended), the
// embedded area goes and a label says that the plugin has ended; the window
// stays until it is closed. When the controller goes, the plug window is
// handed back to the process before the view's window goes, and the model
// (and with it the process's editor) is let go.
#pragma once

#include <Platform/NSView.h>

#include <memory>

class EmbeddedEditorModel;

class EmbeddedEditorViewController : public NSViewController {
public:
    // The editor's view, once its plug window is there to embed; nothing
    // (the model is then let go) when it is not. Main thread.
    static std::shared_ptr<EmbeddedEditorViewController> make(std::shared_ptr<EmbeddedEditorModel> model);
    // The embedding ends on the main thread.
    ~EmbeddedEditorViewController() override;

    class Embedding;

private:
    EmbeddedEditorViewController() = default;

    std::shared_ptr<Embedding> embedding_;
};
