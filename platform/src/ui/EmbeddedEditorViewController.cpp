// Editors shown by other processes, embedded into the host's windows.
#include "EmbeddedEditorViewController.h"

#include "EmbeddedEditorModel.h"
#include "WindowSystem.h"

#include <Platform/AppKit.h>
#include <Platform/Foundation.h>

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtkx.h>

#include <X11/Xlib.h>

namespace {

// How long the label waits for the host to learn that the process ended
// (its supervisor reaps it on a thread of its own) before saying it.
constexpr guint kEndCheckIntervalMs = 100;
constexpr int kEndChecks = 20;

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
    setEmbeddedEditorViewFactory([](std::shared_ptr<EmbeddedEditorModel> model) -> std::shared_ptr<NSViewController> {
        std::shared_ptr<EmbeddedEditorViewController> controller;
        dispatchSyncMain([&] { controller = EmbeddedEditorViewController::make(std::move(model)); });
        return controller;
    });
    return true;
}();

}  // namespace

// The widgets and the channel of one embedded editor; main thread.
class EmbeddedEditorViewController::Embedding {
public:
    explicit Embedding(std::shared_ptr<EmbeddedEditorModel> model)
        : model_(std::move(model)), name_(model_->name()), plug_(model_->plugWindow()) {}
    ~Embedding() { end(); }

    GtkWidget* build(std::weak_ptr<NSViewController> owner);

private:
    static void onRealize(GtkWidget* socket, gpointer self);
    static void onUnrealize(GtkWidget* socket, gpointer self);
    static gboolean onPlugRemoved(GtkSocket* socket, gpointer self);
    static gboolean onChannel(gint fd, GIOCondition condition, gpointer self);
    static gboolean onEndCheck(gpointer self);

    void readMessage();
    void editorGone();
    void showEnded();
    void handBackPlug();
    void end();

    std::shared_ptr<EmbeddedEditorModel> model_;
    const std::string name_;
    const unsigned long plug_;
    std::weak_ptr<NSViewController> owner_;
    GtkWidget* box_ = nullptr;
    GtkWidget* socket_ = nullptr;
    GtkWidget* label_ = nullptr;
    guint watch_ = 0, endCheck_ = 0;
    int endChecksLeft_ = 0;
    bool gone_ = false;
};

GtkWidget* EmbeddedEditorViewController::Embedding::build(std::weak_ptr<NSViewController> owner) {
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
    watch_ = g_unix_fd_add(model_->channel(), GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), &onChannel, this);
    gtk_widget_show_all(box_);
    return box_;
}

void EmbeddedEditorViewController::Embedding::onRealize(GtkWidget* socket, gpointer data) {
    auto* self = static_cast<Embedding*>(data);
    if (!self->gone_) gtk_socket_add_id(GTK_SOCKET(socket), Window(self->plug_));
}

// Unembedded by hand (unmapped, then back to the root window), so that the
// socket's window does not take the plug window down with it: the process
// frees its editor itself, in its own order, once the channel closes.
void EmbeddedEditorViewController::Embedding::onUnrealize(GtkWidget*, gpointer data) {
    static_cast<Embedding*>(data)->handBackPlug();
}

void EmbeddedEditorViewController::Embedding::handBackPlug() {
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
gboolean EmbeddedEditorViewController::Embedding::onPlugRemoved(GtkSocket*, gpointer data) {
    static_cast<Embedding*>(data)->editorGone();
    return TRUE;
}

gboolean EmbeddedEditorViewController::Embedding::onChannel(gint, GIOCondition condition, gpointer data) {
    auto* self = static_cast<Embedding*>(data);
    if (!(condition & G_IO_IN)) {
        self->watch_ = 0;
        self->editorGone();
        return G_SOURCE_REMOVE;
    }
    self->readMessage();
    if (self->gone_) {
        self->watch_ = 0;
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

void EmbeddedEditorViewController::Embedding::readMessage() {
    const EmbeddedEditorModel::Said said = model_->read();
    switch (said.kind) {
    case EmbeddedEditorModel::Said::Kind::Ended: editorGone(); break;
    case EmbeddedEditorModel::Said::Kind::Size:
        if (auto owner = owner_.lock()) owner->setPreferredContentSize(NSMakeSize(said.width, said.height));
        break;
    case EmbeddedEditorModel::Said::Kind::Nothing: break;
    }
}

void EmbeddedEditorViewController::Embedding::editorGone() {
    if (gone_) return;
    gone_ = true;
    if (watch_) g_source_remove(watch_);
    watch_ = 0;
    const auto end = model_->processEnd();
    NSLog("[PluginProcess] %s: the editor is gone from its window (%s)", name_.c_str(),
          end ? end->c_str() : "its process let go of it");
    GtkAllocation allocation{};
    gtk_widget_get_allocation(socket_, &allocation);
    gtk_widget_hide(socket_);
    label_ = gtk_label_new("");
    gtk_widget_set_size_request(label_, std::max(allocation.width, 1), std::max(allocation.height, 1));
    gtk_box_pack_start(GTK_BOX(box_), label_, TRUE, TRUE, 0);
    gtk_widget_show(label_);
    showEnded();
    endChecksLeft_ = kEndChecks;
    if (!end) endCheck_ = g_timeout_add(kEndCheckIntervalMs, &onEndCheck, this);
}

void EmbeddedEditorViewController::Embedding::showEnded() {
    if (!label_) return;
    const bool ended = bool(model_->processEnd());
    gtk_label_set_text(GTK_LABEL(label_), ended ? (name_ + " has ended: its editor is gone.").c_str()
                                                : (name_ + "'s editor is gone.").c_str());
}

gboolean EmbeddedEditorViewController::Embedding::onEndCheck(gpointer data) {
    auto* self = static_cast<Embedding*>(data);
    self->showEnded();
    if (self->model_->processEnd() || --self->endChecksLeft_ <= 0) {
        self->endCheck_ = 0;
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

// Nothing of this embedding is called again once it has ended; letting the
// model go tells the process to free its editor.
void EmbeddedEditorViewController::Embedding::end() {
    if (watch_) g_source_remove(watch_);
    if (endCheck_) g_source_remove(endCheck_);
    watch_ = endCheck_ = 0;
    if (socket_) {
        handBackPlug();
        g_signal_handlers_disconnect_by_data(socket_, this);
    }
    model_.reset();
    if (box_) {
        gtk_widget_destroy(box_);
        g_object_unref(box_);
    }
    box_ = socket_ = label_ = nullptr;
}

std::shared_ptr<EmbeddedEditorViewController> EmbeddedEditorViewController::make(
    std::shared_ptr<EmbeddedEditorModel> model) {
    if (!model || !windowSystemReady()) return nullptr;
    const std::string name = model->name();
    if (!windowExists(model->plugWindow())) {
        NSLog("[PluginProcess] %s: the window of its own editor cannot be embedded -> the generic editor",
              name.c_str());
        return nullptr;
    }
    const double width = model->width(), height = model->height();
    std::shared_ptr<EmbeddedEditorViewController> controller(new EmbeddedEditorViewController());
    controller->embedding_ = std::make_shared<Embedding>(std::move(model));
    GtkWidget* box = controller->embedding_->build(controller);
    if (width > 1 && height > 1) controller->setPreferredContentSize(NSMakeSize(width, height));
    controller->setView(NSView::viewWithWidget(box));
    NSLog("[PluginProcess] %s: its own editor is shown from its plugin process", name.c_str());
    return controller;
}

EmbeddedEditorViewController::~EmbeddedEditorViewController() {
    if (!embedding_) return;
    if (isMainThread()) {
        embedding_.reset();
        return;
    }
    dispatchAsyncMain([embedding = std::move(embedding_)]() mutable { embedding.reset(); });
}
