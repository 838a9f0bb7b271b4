// The window system behind views and windows: GTK 3 on the display named by
// DISPLAY, driven by the application loop on the main thread.
#pragma once

#include <Platform/NSView.h>

typedef struct _GtkWidget GtkWidget;

// Opens the window system on first use (main thread); false while no display
// can be opened (a later call tries again).
bool windowSystemReady();
// Puts the process's window-system error handler (WindowSystemErrors.h) in
// place of the toolkit's. Once, on the main thread, when the window system opens.
void installWindowSystemErrorHandling();
// Size of the main screen (the display's default screen), in points.
NSSize mainScreenSize();
// Gives up a reference to a widget, destroying it first when asked (windows
// and other widgets nobody else holds). Runs at once on the main thread and
// is carried there from any other.
void releaseWidget(GtkWidget* widget, bool destroy);
// Gives up a reference to any other GTK object, on the main thread.
void releaseObject(void* object);
