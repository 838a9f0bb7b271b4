// Editors shown by plugin processes, embedded into the host's windows.
#include "PluginProcessViewController.h"

#include "WindowSystem.h"
#include "pluginprocess/PluginProcessChannel.h"
#include "pluginprocess/PluginProcessEditorFactory.h"
#include "pluginprocess/PluginProcessEditorMessages.h"

#include <Platform/AppKit.h>
#include <Platform/Foundation.h>

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtkx.h>

#include <X11/Xlib.h>

namespace {

// The rest of a message whose first bytes have come may take this long.
constexpr auto kMessageDeadline = std::chrono::seconds(1);
// How long the label waits for the host to learn that the process ended
// (its supervisor reaps it on a thread of its own) before saying it.
constexpr guint kEndCheckIntervalMs = 100;
constexpr int kEndChecks = 20;

std::string unitName(const PluginProcessUnit& unit) {
    if (auto name = unit.audioUnitName()) return *name;
    if (auto name = unit.componentName()) return *name;
    return "The plugin";
}

// Whether the window system has this window (of any client).
bool windowExists(unsigned long window) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
    gdk_x11_display_error_trap_push(display);
    XWindowAttributes attributes;
    const Status found = XGetWindowAttributes(GDK_DISPLAY_XDISPLAY(display), Window(window), &attributes);
    return gdk_x11_display_error_trap_pop(display) == 0 && found;
}

// Installed when this library is loaded.
const bool factoryInstalled = [] {
    setPluginProcessEditorFactory([](std::shared_ptr<PluginProcessUnit> unit) -> std::shared_ptr<NSViewController> {
        const std::string name = unitName(*unit);
        std::string why;
        auto editor = unit->openEditor(&why);
        if (!editor) {
            NSLog("[PluginProcess] %s: its own editor cannot be shown (%s) -> the generic editor", name.c_str(),
                  why.c_str());
            return nullptr;
        }
        std::shared_ptr<PluginProcessViewController> controller;
        dispatchSyncMain([&] { controller = PluginProcessViewController::make(unit, std::move(*editor)); });
        return controller;
    });
    return true;
}();

}  // namespace

// The widgets and the channel of one embedded editor; main thread.
class PluginProcessViewController::Embedding {
public:
    Embedding(const std::shared_ptr<PluginProcessUnit>& unit, PluginProcessUnit::Editor editor)
        : unit_(unit), name_(unitName(*unit)), channel_(std::move(editor.channel)), plug_(editor.plugWindow) {}
    ~Embedding() { end(); }

    GtkWidget* build(std::weak_ptr<NSViewController> owner);

private:
    static void onRealize(GtkWidget* socket, gpointer self);
    static void onUnrealize(GtkWidget* socket, gpointer self);
    static gboolean onPlugRemoved(GtkSocket* socket, gpointer self);
    static gboolean onChannel(gint fd, GIOCondition condition, gpointer self);
    static gboolean onEndCheck(gpointer self);

    void readMessage();
    void pluginGone();
    void showEnded();
    NSErrorPtr processFailure() const;
    void handBackPlug();
    void end();

    // The window never keeps the unit: a unit's last reference ends its
    // process, which is no work for the main thread.
    std::weak_ptr<PluginProcessUnit> unit_;
    const std::string name_;
    std::weak_ptr<NSViewController> owner_;
    OwnedFd channel_;
    const unsigned long plug_;
    GtkWidget* box_ = nullptr;
    GtkWidget* socket_ = nullptr;
    GtkWidget* label_ = nullptr;
    guint watch_ = 0, endCheck_ = 0;
    int endChecksLeft_ = 0;
    bool gone_ = false;
};

GtkWidget* PluginProcessViewController::Embedding::build(std::weak_ptr<NSViewController> owner) {
    owner_ = std::move(owner);
    box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    g_object_ref_sink(box_);
    socket_ = gtk_socket_new();
    gtk_widget_set_hexpand(socket_, TRUE);
    gtk_widget_set_vexpand(socket_, TRUE);
    atk_object_set_name(gtk_widget_get_accessible(socket_), (name_ + " editor").c_str());
    gtk_box_pack_start(GTK_BOX(box_), socket_, TRUE, TRUE, 0);
    // The plug goes in once the socket has a window of its own, and back to
    // its process before that window goes.
    g_signal_connect_after(socket_, "realize", G_CALLBACK(onRealize), this);
    g_signal_connect(socket_, "unrealize", G_CALLBACK(onUnrealize), this);
    g_signal_connect(socket_, "plug-removed", G_CALLBACK(onPlugRemoved), this);
    watch_ = g_unix_fd_add(channel_.get(), GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), &onChannel, this);
    gtk_widget_show_all(box_);
    return box_;
}

void PluginProcessViewController::Embedding::onRealize(GtkWidget* socket, gpointer data) {
    auto* self = static_cast<Embedding*>(data);
    if (!self->gone_) gtk_socket_add_id(GTK_SOCKET(socket), Window(self->plug_));
}

// Unembedded by hand (unmapped, then back to the root window), so that the
// socket's window does not take the plug window down with it: the process
// frees its editor itself, in its own order, once the channel closes.
void PluginProcessViewController::Embedding::onUnrealize(GtkWidget*, gpointer data) {
    static_cast<Embedding*>(data)->handBackPlug();
}

void PluginProcessViewController::Embedding::handBackPlug() {
    if (gone_ || !socket_) return;
    GdkWindow* plug = gtk_socket_get_plug_window(GTK_SOCKET(socket_));
    if (!plug) return;
    GdkDisplay* display = gdk_window_get_display(plug);
    Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
    gdk_x11_display_error_trap_push(display);
    XUnmapWindow(xdisplay, GDK_WINDOW_XID(plug));
    XReparentWindow(xdisplay, GDK_WINDOW_XID(plug), DefaultRootWindow(xdisplay), 0, 0);
    gdk_x11_display_error_trap_pop_ignored(display);
}

// The plug window went without the host letting go of it: the process ended
// (or its editor did). The socket stays, empty, out of sight.
gboolean PluginProcessViewController::Embedding::onPlugRemoved(GtkSocket*, gpointer data) {
    static_cast<Embedding*>(data)->pluginGone();
    return TRUE;
}

gboolean PluginProcessViewController::Embedding::onChannel(gint, GIOCondition condition, gpointer data) {
    auto* self = static_cast<Embedding*>(data);
    if (!(condition & G_IO_IN)) {
        self->watch_ = 0;
        self->pluginGone();
        return G_SOURCE_REMOVE;
    }
    self->readMessage();
    if (self->gone_) {
        self->watch_ = 0;
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

void PluginProcessViewController::Embedding::readMessage() {
    PropertyList::Dictionary message;
    const auto outcome = PluginProcessChannel(channel_.get())
                             .receive(&message, std::chrono::steady_clock::now() + kMessageDeadline);
    if (outcome != PluginProcessChannel::Outcome::Done) {
        pluginGone();
        return;
    }
    const auto unit = unit_.lock();
    if (!unit) return;
    const auto read = plugineditor::readMessage(message, unit->parameterCount());
    if (!read) return;  // nothing this host knows how to use
    if (const auto* size = std::get_if<plugineditor::Size>(&*read)) {
        if (auto owner = owner_.lock()) owner->setPreferredContentSize(NSMakeSize(size->width, size->height));
    } else if (const auto* parameter = std::get_if<plugineditor::Parameter>(&*read)) {
        unit->adoptEditorValue(parameter->index, parameter->value);
    }
}

void PluginProcessViewController::Embedding::pluginGone() {
    if (gone_) return;
    gone_ = true;
    if (watch_) g_source_remove(watch_);
    watch_ = 0;
    const NSErrorPtr failure = processFailure();
    NSLog("[PluginProcess] %s: the editor is gone from its window (%s)", name_.c_str(),
          failure ? failure->localizedDescription.c_str() : "its process let go of it");
    GtkAllocation allocation{};
    gtk_widget_get_allocation(socket_, &allocation);
    gtk_widget_hide(socket_);
    label_ = gtk_label_new("");
    gtk_widget_set_size_request(label_, std::max(allocation.width, 1), std::max(allocation.height, 1));
    gtk_box_pack_start(GTK_BOX(box_), label_, TRUE, TRUE, 0);
    gtk_widget_show(label_);
    showEnded();
    endChecksLeft_ = kEndChecks;
    if (!failure) endCheck_ = g_timeout_add(kEndCheckIntervalMs, &onEndCheck, this);
}

// Why the unit's process ended, once the host knows; nothing while it runs.
NSErrorPtr PluginProcessViewController::Embedding::processFailure() const {
    const auto unit = unit_.lock();
    return unit ? unit->invalidationError() : nullptr;
}

void PluginProcessViewController::Embedding::showEnded() {
    if (!label_) return;
    const bool ended = bool(processFailure());
    gtk_label_set_text(GTK_LABEL(label_), ended ? (name_ + " has ended: its editor is gone.").c_str()
                                                : (name_ + "'s editor is gone.").c_str());
}

gboolean PluginProcessViewController::Embedding::onEndCheck(gpointer data) {
    auto* self = static_cast<Embedding*>(data);
    self->showEnded();
    if (self->processFailure() || --self->endChecksLeft_ <= 0) {
        self->endCheck_ = 0;
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

// Nothing of this embedding is called again once it has ended; closing the
// channel tells the process to free its editor.
void PluginProcessViewController::Embedding::end() {
    if (watch_) g_source_remove(watch_);
    if (endCheck_) g_source_remove(endCheck_);
    watch_ = endCheck_ = 0;
    if (socket_) {
        handBackPlug();
        g_signal_handlers_disconnect_by_data(socket_, this);
    }
    channel_.reset();
    if (box_) {
        gtk_widget_destroy(box_);
        g_object_unref(box_);
    }
    box_ = socket_ = label_ = nullptr;
}

std::shared_ptr<PluginProcessViewController> PluginProcessViewController::make(std::shared_ptr<PluginProcessUnit> unit,
                                                                              PluginProcessUnit::Editor editor) {
    const std::string name = unitName(*unit);
    if (!windowSystemReady()) return nullptr;
    if (!windowExists(editor.plugWindow)) {
        NSLog("[PluginProcess] %s: the window of its own editor cannot be embedded -> the generic editor",
              name.c_str());
        return nullptr;
    }
    const double width = editor.width, height = editor.height;
    std::shared_ptr<PluginProcessViewController> controller(new PluginProcessViewController());
    controller->embedding_ = std::make_shared<Embedding>(unit, std::move(editor));
    GtkWidget* box = controller->embedding_->build(controller);
    if (width > 1 && height > 1) controller->setPreferredContentSize(NSMakeSize(width, height));
    controller->setView(NSView::viewWithWidget(box));
    NSLog("[PluginProcess] %s: its own editor is shown from its plugin process", name.c_str());
    return controller;
}

PluginProcessViewController::~PluginProcessViewController() {
    if (!embedding_) return;
    if (isMainThread()) {
        embedding_.reset();
        return;
    }
    dispatchAsyncMain([embedding = std::move(embedding_)]() mutable { embedding.reset(); });
}
