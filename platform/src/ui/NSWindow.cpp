// Windows: GTK toplevels with a header bar as title bar.
#include <Platform/NSWindow.h>

#include "WindowSystem.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <cmath>

namespace {

constexpr const char* kWindowKey = "sorvane-nswindow";
constexpr int kAnimationSteps = 8;
constexpr unsigned kAnimationStepMs = 25;
// How long a request of the window's own may take to be reported back; what
// the window system reports meanwhile is taken for steps on the way to it.
constexpr gint64 kRequestSettleMicroseconds = 1000000;

using WindowReference = std::weak_ptr<NSWindow>;

void deleteWindowReference(gpointer data, GClosure*) { delete static_cast<WindowReference*>(data); }

NSRect rounded(const NSRect& frame) {
    return NSMakeRect(std::round(frame.origin.x), std::round(frame.origin.y), std::round(frame.size.width),
                      std::round(frame.size.height));
}

NSRect interpolated(const NSRect& from, const NSRect& to, double t) {
    auto mix = [t](CGFloat a, CGFloat b) { return a + (b - a) * t; };
    return rounded(NSMakeRect(mix(from.origin.x, to.origin.x), mix(from.origin.y, to.origin.y),
                              mix(from.size.width, to.size.width), mix(from.size.height, to.size.height)));
}

std::string decorationLayout(unsigned long styleMask) {
    std::string buttons;
    auto add = [&](const char* button) { buttons += (buttons.empty() ? "" : ",") + std::string(button); };
    if (styleMask & NSWindowStyleMaskMiniaturizable) add("minimize");
    if (styleMask & NSWindowStyleMaskResizable) add("maximize");
    if (styleMask & NSWindowStyleMaskClosable) add("close");
    return ":" + buttons;
}

} // namespace

NSWindowDelegate::~NSWindowDelegate() = default;
void NSWindowDelegate::windowWillClose(const NSNotification&) {}

struct NSWindow::Animation {
    NSRect from, to;
    int step = 0;
    guint source = 0;
};

NSWindow::NSWindow(GtkWidget* window, GtkWidget* titlebar, unsigned long styleMask)
    : window_(window), titlebar_(titlebar), styleMask_(styleMask) {}

NSWindow::~NSWindow() {
    stopAnimation();
    destroyWidgets();
}

std::shared_ptr<NSWindow> NSWindow::initWithContentRect(NSRect contentRect, unsigned long styleMask,
                                                        NSBackingStoreType, bool) {
    if (!windowSystemReady()) return nullptr;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref_sink(window);
    GtkWidget* titlebar = nullptr;
    if (styleMask & NSWindowStyleMaskTitled) {
        titlebar = gtk_header_bar_new();
        gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(titlebar), TRUE);
        gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(titlebar), decorationLayout(styleMask).c_str());
        gtk_window_set_titlebar(GTK_WINDOW(window), titlebar);
        gtk_widget_show(titlebar);
    } else {
        gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    }
    gtk_window_set_resizable(GTK_WINDOW(window), (styleMask & NSWindowStyleMaskResizable) != 0);

    std::shared_ptr<NSWindow> self(new NSWindow(window, titlebar, styleMask));
    g_object_set_data(G_OBJECT(window), kWindowKey, self.get());
    if (titlebar) {
        self->rightAccessories_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
        gtk_header_bar_pack_end(GTK_HEADER_BAR(titlebar), self->rightAccessories_);
        gtk_widget_show(self->rightAccessories_);
    }
    g_signal_connect_data(window, "delete-event", G_CALLBACK(onDeleteEvent), new WindowReference(self),
                          deleteWindowReference, GConnectFlags(0));
    // The window system has destroyed the window (another program did):
    // closed like the close button closes it.
    g_signal_connect_data(window, "destroy-event", G_CALLBACK(onDestroyEvent), new WindowReference(self),
                          deleteWindowReference, GConnectFlags(0));
    // Before the window's own handler, which ends the emission.
    g_signal_connect_data(window, "configure-event", G_CALLBACK(onConfigureEvent), new WindowReference(self),
                          deleteWindowReference, GConnectFlags(0));
    self->frame_ = rounded(self->frameRectForContentRect(contentRect));
    self->applyFrame(self->frame_);
    return self;
}

NSWindow* NSWindow::windowOfWidget(GtkWidget* widget) {
    if (!widget || !GTK_IS_WINDOW(widget)) return nullptr;
    return static_cast<NSWindow*>(g_object_get_data(G_OBJECT(widget), kWindowKey));
}

void NSWindow::setTitle(const std::string& title) {
    if (!window_) return;
    gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
    if (titlebar_) gtk_header_bar_set_title(GTK_HEADER_BAR(titlebar_), title.c_str());
}

std::string NSWindow::title() const {
    const char* title = window_ ? gtk_window_get_title(GTK_WINDOW(window_)) : nullptr;
    return title ? title : "";
}

// The content widget stays alive through the view that holds it.
void NSWindow::replaceContent(GtkWidget* widget) {
    if (!window_) return;
    if (GtkWidget* current = gtk_bin_get_child(GTK_BIN(window_)); current && current != widget)
        gtk_container_remove(GTK_CONTAINER(window_), current);
    if (!widget || gtk_widget_get_parent(widget) == window_) return;
    if (GtkWidget* parent = gtk_widget_get_parent(widget)) gtk_container_remove(GTK_CONTAINER(parent), widget);
    gtk_container_add(GTK_CONTAINER(window_), widget);
}

void NSWindow::setContentViewController(NSViewControllerPtr controller) {
    contentViewController_ = std::move(controller);
    contentView_ = contentViewController_ ? contentViewController_->view() : nullptr;
    replaceContent(contentView_ ? contentView_->widget() : nullptr);
}

void NSWindow::setContentView(NSViewPtr view) {
    contentViewController_.reset();
    contentView_ = std::move(view);
    replaceContent(contentView_ ? contentView_->widget() : nullptr);
}

CGFloat NSWindow::titlebarHeight() const {
    if (!titlebar_) return 0;
    int minimum = 0, natural = 0;
    gtk_widget_get_preferred_height(titlebar_, &minimum, &natural);
    return natural;
}

NSRect NSWindow::frameRectForContentRect(NSRect contentRect) const {
    contentRect.size.height += titlebarHeight();
    return contentRect;
}

NSRect NSWindow::contentRectForFrameRect(NSRect frameRect) const {
    frameRect.size.height = std::max<CGFloat>(0, frameRect.size.height - titlebarHeight());
    return frameRect;
}

// The window system places windows by their top-left corner, y growing
// downward from the top of the screen, and sizes them by their content.
NSWindow::Geometry NSWindow::geometryOf(const NSRect& frame) const {
    const NSRect content = contentRectForFrameRect(frame);
    const CGFloat top = mainScreenSize().height - (frame.origin.y + frame.size.height);
    return Geometry{int(std::lround(frame.origin.x)), int(std::lround(top)),
                    std::max(1, int(std::lround(content.size.width))), std::max(1, int(std::lround(content.size.height)))};
}

NSRect NSWindow::frameOf(const Geometry& geometry) const {
    const CGFloat height = geometry.height + titlebarHeight();
    return NSMakeRect(geometry.x, mainScreenSize().height - (geometry.y + height), geometry.width, height);
}

void NSWindow::applyFrame(const NSRect& frame) {
    if (!window_) return;
    request(geometryOf(frame));
}

void NSWindow::request(const Geometry& geometry) {
    gtk_window_resize(GTK_WINDOW(window_), geometry.width, geometry.height);
    gtk_window_move(GTK_WINDOW(window_), geometry.x, geometry.y);
    requested_ = geometry;
    requestPendingUntil_ = g_get_monotonic_time() + kRequestSettleMicroseconds;
}

// Reports of the window's own requests (and of the steps on their way, which
// come as moves and resizes one by one) change nothing; a report while
// nothing is pending is a change made from outside -- a person resizing or
// moving the window -- and becomes the frame.
void NSWindow::noteConfigured() {
    Geometry actual;
    gtk_window_get_position(GTK_WINDOW(window_), &actual.x, &actual.y);
    gtk_window_get_size(GTK_WINDOW(window_), &actual.width, &actual.height);
    if (actual == requested_) {
        requestPendingUntil_ = 0;
        return;
    }
    if (animation_ || g_get_monotonic_time() < requestPendingUntil_) return;
    frame_ = frameOf(actual);
    // Adopted as this window's own request: GTK sends a request only when it
    // differs from the one before, so a later request for the geometry from
    // before the change would otherwise never reach the window system.
    request(actual);
    requestPendingUntil_ = 0;
}

// The window system never makes the content smaller than its widgets need;
// a frame asked for below that grows to it, keeping its top edge.
NSRect NSWindow::constrainedFrame(NSRect frame) const {
    GtkWidget* content = window_ ? gtk_bin_get_child(GTK_BIN(window_)) : nullptr;
    if (!content || !gtk_widget_get_visible(content)) return frame;
    GtkRequisition minimum{};
    gtk_widget_get_preferred_size(content, &minimum, nullptr);
    const CGFloat top = frame.origin.y + frame.size.height;
    frame.size.width = std::max<CGFloat>(frame.size.width, minimum.width);
    frame.size.height = std::max<CGFloat>(frame.size.height, minimum.height + titlebarHeight());
    frame.origin.y = top - frame.size.height;
    return frame;
}

void NSWindow::setFrame(NSRect frame, bool display, bool animate) {
    stopAnimation();
    frame = rounded(constrainedFrame(frame));
    const NSRect from = frame_;
    frame_ = frame;
    if (animate && isVisible()) {
        animation_ = std::make_unique<Animation>();
        animation_->from = from;
        animation_->to = frame;
        auto step = [](gpointer data) -> gboolean {
            auto window = static_cast<WindowReference*>(data)->lock();
            if (!window || !window->animation_) return G_SOURCE_REMOVE;
            Animation& animation = *window->animation_;
            ++animation.step;
            window->applyFrame(interpolated(animation.from, animation.to, double(animation.step) / kAnimationSteps));
            if (animation.step < kAnimationSteps) return G_SOURCE_CONTINUE;
            animation.source = 0;
            window->animation_.reset();
            return G_SOURCE_REMOVE;
        };
        animation_->source = g_timeout_add_full(G_PRIORITY_DEFAULT, kAnimationStepMs, step,
                                                new WindowReference(weak_from_this()),
                                                [](gpointer data) { delete static_cast<WindowReference*>(data); });
    } else {
        applyFrame(frame);
    }
    if (display && window_) gtk_widget_queue_draw(window_);
}

void NSWindow::stopAnimation() {
    if (!animation_) return;
    if (animation_->source) g_source_remove(animation_->source);
    animation_.reset();
}

void NSWindow::center() {
    const NSSize screen = mainScreenSize();
    const NSRect frame = frame_;
    setFrame(NSMakeRect(std::round((screen.width - frame.size.width) / 2),
                        std::round((screen.height - frame.size.height) / 2), frame.size.width, frame.size.height),
             true, false);
}

// Without a window manager the focus can only be given once the window is
// viewable, so it is given again when the window has been mapped.
void NSWindow::makeKeyAndOrderFront() {
    if (!window_ || closed_) return;
    if (!gtk_widget_get_visible(window_)) {
        g_signal_connect(window_, "map-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                             if (GdkWindow* window = gtk_widget_get_window(widget))
                                 gdk_window_focus(window, GDK_CURRENT_TIME);
                             return FALSE;
                         }),
                         nullptr);
    }
    gtk_window_present(GTK_WINDOW(window_));
}

bool NSWindow::isGoneFromWindowSystem() const {
    GdkWindow* window = window_ ? gtk_widget_get_window(window_) : nullptr;
    if (!window) return false;
    if (gdk_window_is_destroyed(window)) return true;
    if (!GDK_IS_X11_WINDOW(window)) return false;
    // GDK learns of a destruction only when its notice has been read: asked
    // of the window system itself.
    GdkDisplay* display = gdk_window_get_display(window);
    gdk_x11_display_error_trap_push(display);
    XWindowAttributes attributes;
    const Status found = XGetWindowAttributes(GDK_DISPLAY_XDISPLAY(display), GDK_WINDOW_XID(window), &attributes);
    return gdk_x11_display_error_trap_pop(display) != 0 || !found;
}

bool NSWindow::isVisible() const { return window_ && gtk_widget_get_visible(window_); }

void NSWindow::close() {
    if (closed_ || !window_) return;
    closed_ = true;
    // The delegate may drop the last other reference to this window.
    auto self = shared_from_this();
    stopAnimation();
    if (delegate_) delegate_->windowWillClose(NSNotification{NSWindowWillCloseNotification, this});
    if (!window_) return;
    gtk_widget_hide(window_);
    if (releasedWhenClosed_) destroyWidgets();
}

void NSWindow::addTitlebarAccessoryViewController(NSTitlebarAccessoryViewControllerPtr accessory) {
    if (!accessory) return;
    NSViewPtr view = accessory->view();
    if (titlebar_ && view) {
        if (accessory->layoutAttribute() == NSLayoutAttributeLeft)
            gtk_header_bar_pack_start(GTK_HEADER_BAR(titlebar_), view->widget());
        else
            gtk_box_pack_start(GTK_BOX(rightAccessories_), view->widget(), FALSE, FALSE, 0);
    }
    accessories_.push_back(std::move(accessory));
}

void NSWindow::destroyWidgets() {
    if (!window_) return;
    g_object_set_data(G_OBJECT(window_), kWindowKey, nullptr);
    releaseWidget(window_, true);
    window_ = titlebar_ = rightAccessories_ = nullptr;
}

int NSWindow::onDeleteEvent(GtkWidget*, void*, void* data) {
    if (auto window = static_cast<WindowReference*>(data)->lock()) window->close();
    return TRUE; // the window goes when its owner lets it go
}

// GTK would destroy the toplevel's widgets next; they stay until the window
// is released, like those of any closed window.
int NSWindow::onDestroyEvent(GtkWidget*, void*, void* data) {
    if (auto window = static_cast<WindowReference*>(data)->lock()) window->close();
    return TRUE;
}

int NSWindow::onConfigureEvent(GtkWidget*, void*, void* data) {
    if (auto window = static_cast<WindowReference*>(data)->lock(); window && window->window_) window->noteConfigured();
    return FALSE;
}
