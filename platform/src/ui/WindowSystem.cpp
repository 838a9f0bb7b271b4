// The window system: GTK 3, opened lazily on the main thread.
#include "WindowSystem.h"

#include <Platform/AppKit.h>

#include <gtk/gtk.h>

bool windowSystemReady() {
    static bool ready = false;
    if (ready) return true;
    // Numbers in logs and replies are written in the C locale; GTK would
    // otherwise switch the whole process to the user's.
    static const bool localeKept = [] {
        gtk_disable_setlocale();
        return true;
    }();
    (void)localeKept;
    ready = gtk_init_check(nullptr, nullptr);
    if (ready) installWindowSystemErrorHandling();
    return ready;
}

NSSize mainScreenSize() {
    GdkScreen* screen = gdk_screen_get_default();
    if (!screen) return {};
    GdkWindow* root = gdk_screen_get_root_window(screen);
    return NSSize{CGFloat(gdk_window_get_width(root)), CGFloat(gdk_window_get_height(root))};
}

namespace {
void onMainThread(std::function<void()> work) {
    if (isMainThread())
        work();
    else
        dispatchAsyncMain(std::move(work));
}
} // namespace

void releaseWidget(GtkWidget* widget, bool destroy) {
    if (!widget) return;
    onMainThread([widget, destroy] {
        if (destroy) gtk_widget_destroy(widget);
        g_object_unref(widget);
    });
}

void releaseObject(void* object) {
    if (object) onMainThread([object] { g_object_unref(object); });
}
