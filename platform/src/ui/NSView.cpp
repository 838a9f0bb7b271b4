// Views: GTK widgets with a frame and a fitting size.
#include <Platform/NSView.h>
#include <Platform/NSWindow.h>

#include "WindowSystem.h"

#include <gtk/gtk.h>

#include <algorithm>

namespace {

// The view behind a widget's allocation handler; it may be gone (views can
// be released on any thread) while the widget still lives.
using ViewReference = std::weak_ptr<NSView>;

void deleteViewReference(gpointer data, GClosure*) { delete static_cast<ViewReference*>(data); }

void onSizeAllocate(GtkWidget*, GdkRectangle* allocation, gpointer data) {
    if (auto view = static_cast<ViewReference*>(data)->lock())
        view->setFrame(NSMakeRect(0, 0, allocation->width, allocation->height));
}

} // namespace

bool NSEqualRects(const NSRect& a, const NSRect& b) {
    return a.origin.x == b.origin.x && a.origin.y == b.origin.y && a.size.width == b.size.width &&
           a.size.height == b.size.height;
}

NSView::NSView(GtkWidget* widget) : widget_(widget) {
    g_object_ref_sink(widget_);
    gtk_widget_show_all(widget_);
}

NSView::~NSView() { releaseWidget(widget_, false); }

// A layout by a window reports the size it gave; the view keeps it as its frame.
std::shared_ptr<NSView> NSView::track(std::shared_ptr<NSView> view) {
    g_signal_connect_data(view->widget_, "size-allocate", G_CALLBACK(onSizeAllocate), new ViewReference(view),
                          deleteViewReference, GConnectFlags(0));
    return view;
}

std::shared_ptr<NSView> NSView::initWithFrame(NSRect frame) {
    if (!windowSystemReady()) return nullptr;
    auto view = track(std::shared_ptr<NSView>(new NSView(gtk_fixed_new())));
    view->setFrame(frame);
    return view;
}

std::shared_ptr<NSView> NSView::viewWithWidget(GtkWidget* widget) {
    if (!widget) return nullptr;
    return track(std::shared_ptr<NSView>(new NSView(widget)));
}

NSSize NSView::fittingSize() const {
    GtkRequisition minimum{}, natural{};
    gtk_widget_get_preferred_size(widget_, &minimum, &natural);
    return NSMakeSize(std::max(0, natural.width), std::max(0, natural.height));
}

void NSView::layoutSubtreeIfNeeded() {}

void NSView::setAutoresizingMask(unsigned long mask) {
    autoresizingMask_ = mask;
    gtk_widget_set_hexpand(widget_, (mask & NSViewWidthSizable) != 0);
    gtk_widget_set_vexpand(widget_, (mask & NSViewHeightSizable) != 0);
}

NSWindow* NSView::window() const { return NSWindow::windowOfWidget(gtk_widget_get_toplevel(widget_)); }
