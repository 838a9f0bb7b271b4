// What the host's window sees of an editor that another process shows (the
// plugin's own editor, shown by the plugin process it runs in), and the hook
// through which the UI library installs the view that embeds it (see
// InstrumentPanelModel.h for the folder's part).
//
// The other process shows the editor in a plug window (XEmbed); the view
// embeds that window. Over a channel of the editor's own, the process tells
// the sizes the editor asks for and the controls it writes; the model
// applies the controls to the unit itself and hands the view the sizes.
// Dropping the model closes the channel: the process then frees its editor.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

class NSViewController;

class EmbeddedEditorModel {
public:
    virtual ~EmbeddedEditorModel();

    // The unit's name, for the view and the log.
    virtual const std::string& name() const = 0;
    // The window to embed, and the size the editor asked for when it was made
    // (0 x 0 when it named none).
    virtual unsigned long plugWindow() const = 0;
    virtual double width() const = 0;
    virtual double height() const = 0;

    // The descriptor that turns readable when the process says something or
    // lets go of the editor (it ended, or freed its editor).
    virtual int channel() const = 0;
    struct Said {
        enum class Kind { Nothing, Size, Ended } kind = Kind::Nothing;
        double width = 0, height = 0;  // for Size
    };
    // Reads one message once the channel is readable: a size the editor asks
    // for, something the model took care of or could not use (Nothing), or
    // the end. Main thread.
    virtual Said read() = 0;
    // Why the process ended, once the host knows; nothing while it runs.
    virtual std::optional<std::string> processEnd() const = 0;
};

// Makes the view controller that embeds the editor, or nothing when the
// window cannot be embedded; called on a thread of its own, never the main
// thread.
using EmbeddedEditorViewFactory =
    std::function<std::shared_ptr<NSViewController>(std::shared_ptr<EmbeddedEditorModel> model)>;

// Installed by the UI library when it is loaded; without it units in plugin
// processes answer a request for their view controller with none.
void setEmbeddedEditorViewFactory(EmbeddedEditorViewFactory factory);
// The installed factory, or an empty function.
EmbeddedEditorViewFactory embeddedEditorViewFactory();
