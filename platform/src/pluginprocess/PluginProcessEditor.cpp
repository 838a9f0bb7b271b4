#include "PluginProcessEditor.h"

#include "PluginProcessChannel.h"
#include "PluginProcessEditorMessages.h"

#include "editing/LV2EditorModel.h"
#include "lv2/editor/LV2UnitEditorModel.h"
#include "lv2/host/LV2InstrumentUnit.h"

#include <Platform/AppKit.h>
#include <Platform/Foundation.h>
#include <Platform/WindowSystemErrors.h>

#include <glib-unix.h>
#include <gtk/gtkx.h>

#include <utility>

#include <poll.h>

namespace {

constexpr const char* kPreferredContentSizeKey = "preferredContentSize";
// A host that does not read its end for this long loses the message rather
// than holding up the editor.
constexpr auto kSendDeadline = std::chrono::seconds(1);

bool usable(NSSize size) { return size.width > 1 && size.height > 1; }

// Errors of this process's window system go to the host's log, with what the
// plugin prints; none ends the process (the host's editor window would lose
// the editor, not the plugin).
void logWindowSystemErrors() {
    static const bool installed = [] {
        setWindowSystemErrorHandler([](const WindowSystemError& error) {
            NSLog("[PluginProcess] X error %s from request %s (major %d, minor %d) on resource 0x%lx",
                  error.error.c_str(), error.request.c_str(), error.majorCode, error.minorCode, error.resource);
        });
        return true;
    }();
    (void)installed;
}

}  // namespace

// The plugin as its editor sees it, telling the editor's host of each control
// the editor writes.
class PluginProcessEditor::Model : public LV2UnitEditorModel {
public:
    using LV2UnitEditorModel::LV2UnitEditorModel;
    std::function<void(uint32_t port, float value)> controlWritten;  // main thread

    void editorWroteControl(uint32_t port, float value) override {
        if (controlWritten) controlWritten(port, value);
    }
};

std::unique_ptr<PluginProcessEditor> PluginProcessEditor::open(const std::shared_ptr<LV2InstrumentUnit>& unit,
                                                               OwnedFd channel, std::function<void()> ended,
                                                               std::string* why) {
    auto refuse = [&](std::string reason) -> std::unique_ptr<PluginProcessEditor> {
        if (why) *why = std::move(reason);
        return nullptr;
    };
    if (!unit || !channel) return refuse("no plugin or no channel to the host");
    const LV2EditorViewFactory factory = lv2EditorViewFactory();
    if (!factory) return refuse("the plugin process has no window system");
    logWindowSystemErrors();

    std::unique_ptr<PluginProcessEditor> editor(new PluginProcessEditor(unit, std::move(channel), std::move(ended)));
    // The editor may write controls while it is made (its starting values):
    // the host learns of those too. The factory makes it on the main thread,
    // which is this one here: at once.
    editor->model_ = std::make_shared<Model>(unit);
    editor->model_->controlWritten = [raw = editor.get()](uint32_t port, float value) {
        raw->controlWritten(port, value);
    };
    editor->controller_ = factory(editor->model_);
    if (!editor->controller_) return refuse("the plugin process made none");
    NSViewPtr view = editor->controller_->view();
    if (!view || !view->widget()) return refuse("its editor has no view");

    editor->plug_ = gtk_plug_new(0);
    g_object_ref_sink(editor->plug_);
    // Handed back by the host (unembedded) or destroyed with the host's
    // window: the editor's time is over, but its widgets go in the editor's
    // own order, not GTK's.
    for (const char* signal : {"delete-event", "destroy-event"})
        g_signal_connect(editor->plug_, signal, G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                             static_cast<PluginProcessEditor*>(self)->hostLetGo();
                             return TRUE;
                         }),
                         editor.get());
    gtk_container_add(GTK_CONTAINER(editor->plug_), view->widget());
    gtk_widget_realize(editor->plug_);
    gtk_widget_show_all(editor->plug_);
    if (!editor->plugWindow()) return refuse("the editor's plug window could not be made");

    editor->lastSize_ = editor->size();
    editor->controller_->addObserver(editor.get(), kPreferredContentSizeKey, NSKeyValueObservingOptionNew, nullptr);
    editor->observing_ = true;
    editor->watch_ = g_unix_fd_add(editor->channel_.get(), GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), &onChannel,
                                   editor.get());
    return editor;
}

PluginProcessEditor::PluginProcessEditor(std::shared_ptr<LV2InstrumentUnit> unit, OwnedFd channel,
                                         std::function<void()> ended)
    : unit_(std::move(unit)), channel_(std::move(channel)), ended_(std::move(ended)),
      self_(std::make_shared<PluginProcessEditor*>(this)) {}

// The editor goes before its plug, and both before the unit can.
PluginProcessEditor::~PluginProcessEditor() {
    if (watch_) g_source_remove(watch_);
    if (model_) model_->controlWritten = nullptr;
    if (controller_) {
        if (observing_) controller_->removeObserver(this, kPreferredContentSizeKey, nullptr);
        if (NSViewPtr view = controller_->view(); view && plug_ && gtk_widget_get_parent(view->widget()) == plug_)
            gtk_container_remove(GTK_CONTAINER(plug_), view->widget());
        controller_.reset();
    }
    if (plug_) {
        g_signal_handlers_disconnect_by_data(plug_, this);
        gtk_widget_destroy(plug_);
        g_object_unref(plug_);
    }
}

// The host never writes on the channel: readable means closed.
bool PluginProcessEditor::hostHasLetGo() const {
    pollfd channel{channel_.get(), POLLIN, 0};
    return ::poll(&channel, 1, 0) > 0;
}

unsigned long PluginProcessEditor::plugWindow() const { return plug_ ? gtk_plug_get_id(GTK_PLUG(plug_)) : 0; }

NSSize PluginProcessEditor::size() const {
    if (!controller_) return {};
    const NSSize preferred = controller_->preferredContentSize();
    if (usable(preferred)) return preferred;
    NSViewPtr view = controller_->view();
    return view ? view->fittingSize() : NSSize{};
}

// Any thread (the editor's controller tells on the thread that set the size):
// the message goes from the main loop, where every message is written.
void PluginProcessEditor::observeValueForKeyPath(const std::string& keyPath, const void*, const NSKeyValueChange& change,
                                                 void*) {
    if (keyPath != kPreferredContentSizeKey || !change.newValue || !usable(*change.newValue)) return;
    if (isMainThread()) {
        sizeChanged(*change.newValue);
        return;
    }
    dispatchAsyncMain([self = std::weak_ptr<PluginProcessEditor*>(self_), size = *change.newValue] {
        if (auto alive = self.lock()) (*alive)->sizeChanged(size);
    });
}

void PluginProcessEditor::sizeChanged(NSSize size) {
    if (size.width == lastSize_.width && size.height == lastSize_.height) return;
    lastSize_ = size;
    PluginProcessChannel(channel_.get())
        .send(plugineditor::sizeMessage(size.width, size.height), std::chrono::steady_clock::now() + kSendDeadline);
}

// The parameter at the port's address, by its place in the unit's tree: the
// host's forwarded tree has the same order.
void PluginProcessEditor::controlWritten(uint32_t port, float value) {
    const AUParameterTreePtr tree = unit_->parameterTree();
    if (!tree) return;
    const auto& parameters = tree->allParameters();
    for (size_t index = 0; index < parameters.size(); ++index) {
        if (parameters[index]->address() != port) continue;
        PluginProcessChannel(channel_.get())
            .send(plugineditor::parameterMessage(index, value), std::chrono::steady_clock::now() + kSendDeadline);
        return;
    }
}

// The host never writes: readable means its end was closed.
int PluginProcessEditor::onChannel(int, GIOCondition, void* data) {
    auto* editor = static_cast<PluginProcessEditor*>(data);
    editor->watch_ = 0;
    editor->hostLetGo();
    return G_SOURCE_REMOVE;
}

// The owner frees the editor once, outside the callback that tells.
void PluginProcessEditor::hostLetGo() {
    if (!ended_) return;
    dispatchAsyncMain(std::exchange(ended_, {}));
}
