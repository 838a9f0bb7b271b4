// Window-system errors: one Xlib error handler for the whole process, in
// place of GDK's, which ends the process on an error it did not trap.
//
// Xlib has one error handler per process. GDK puts its own in while one of
// its error traps is pushed and puts back the one it found when the last
// trap is popped; while a trap is pushed, its handler ends the process on an
// error of a request made before the trap (read late, during the trap's own
// round trip) -- which is just what an editor whose windows went away causes.
// So once this platform has opened the window system, our handler stays
// installed for good and XSetErrorHandler (defined here, ahead of libX11's)
// only records what the process asks for:
//
//   - GDK's handler (a trap is pushed): errors on GDK's connection of requests
//     made since the trap began are handed to it, so its traps report them
//     as before; so are errors that come late for requests made under a trap
//     popped since (GDK keeps such traps until their errors can no longer
//     come, and ignores what they cover); every other error is ours;
//   - another handler (a library catching errors of its own calls): it gets
//     every error, as Xlib would give them to it;
//   - ours, or none: every error is ours.
//
// Ours describes the error and hands it to the program's handler on the main
// thread; it never ends the process.
#include <Platform/WindowSystemErrors.h>

#include "WindowSystem.h"

#include <Platform/AppKit.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <X11/Xlib.h>

#include <dlfcn.h>

#include <array>
#include <atomic>
#include <deque>
#include <mutex>
#include <string>

namespace {

using ErrorHandler = int (*)(Display*, XErrorEvent*);

std::mutex handlerMutex;
WindowSystemErrorHandler installedHandler;

// Written once on the main thread before our handler is installed, read by
// it afterwards. Extension opcodes are the server's: the same on every
// connection of the process.
Display* toolkitDisplay = nullptr;
std::array<std::string, 128> extensionNames;  // by major opcode - 128

// What the process has asked XSetErrorHandler for since we took over.
std::mutex requestMutex;
std::atomic<bool> takenOver{false};
ErrorHandler toolkitHandler = nullptr;  // GDK's, found installed when we took over
ErrorHandler requested = nullptr;       // null: ours
// The first request of GDK's connection made since GDK's handler was last
// put in: every request from there on lies under a pushed trap.
unsigned long trapStart = 0;
// The requests [first, end) of the latest spans under traps that have been
// popped since, while errors of theirs may still come.
struct TrapSpan {
    unsigned long first, end;
};
constexpr size_t kRememberedSpans = 64;
std::deque<TrapSpan> poppedSpans;

// Errors come in the order of their requests: spans wholly before this
// error's request can have none left to come.
bool underPoppedTrap(unsigned long serial) {
    while (!poppedSpans.empty() && poppedSpans.front().end <= serial) poppedSpans.pop_front();
    for (const TrapSpan& span : poppedSpans)
        if (serial >= span.first && serial < span.end) return true;
    return false;
}

ErrorHandler libX11SetErrorHandler(ErrorHandler handler) {
    static const auto set = reinterpret_cast<ErrorHandler (*)(ErrorHandler)>(dlsym(RTLD_NEXT, "XSetErrorHandler"));
    return set ? set(handler) : nullptr;
}

std::string databaseText(Display* display, const std::string& name, const std::string& fallback) {
    char text[256] = "";
    XGetErrorDatabaseText(display, "XRequest", name.c_str(), fallback.c_str(), text, sizeof text);
    return text;
}

// Reads only what Xlib has locally: an error handler may make no request.
std::string requestName(Display* display, int major, int minor) {
    if (major < 128) return databaseText(display, std::to_string(major), "request " + std::to_string(major));
    const std::string& extension = extensionNames[size_t(major - 128)];
    if (extension.empty()) return "request " + std::to_string(major) + "." + std::to_string(minor);
    return extension + "." + databaseText(display, extension + "." + std::to_string(minor), std::to_string(minor));
}

WindowSystemError describe(Display* display, const XErrorEvent& event) {
    WindowSystemError error;
    char text[256] = "";
    XGetErrorText(display, event.error_code, text, sizeof text);
    error.error = text;
    error.majorCode = event.request_code;
    error.minorCode = event.minor_code;
    error.request = requestName(display, event.request_code, event.minor_code);
    error.resource = event.resourceid;
    error.onToolkitConnection = display == toolkitDisplay;
    return error;
}

void report(Display* display, const XErrorEvent& event) {
    dispatchAsyncMain([error = describe(display, event)] {
        WindowSystemErrorHandler handler;
        {
            std::lock_guard lock(handlerMutex);
            handler = installedHandler;
        }
        if (handler) handler(error);
    });
}

// Called by Xlib on whichever thread read the error, for every connection of
// the process. Nothing here talks to the window system.
int onError(Display* display, XErrorEvent* event) {
    if (!event) return 0;
    ErrorHandler forwardTo = nullptr;
    {
        std::lock_guard lock(requestMutex);
        if (requested && requested != toolkitHandler) {
            forwardTo = requested;
        } else if (display == toolkitDisplay) {
            // A pushed trap covers every request since it began.
            const bool trapped = requested == toolkitHandler && event->serial >= trapStart;
            if (trapped || underPoppedTrap(event->serial)) forwardTo = toolkitHandler;
        }
    }
    if (forwardTo) return forwardTo(display, event);
    report(display, *event);
    return 0;
}

void learnExtensionNames(Display* display) {
    int count = 0;
    char** names = XListExtensions(display, &count);
    for (int i = 0; i < count; ++i) {
        int major = 0, firstEvent = 0, firstError = 0;
        if (XQueryExtension(display, names[i], &major, &firstEvent, &firstError) && major >= 128 && major < 256)
            extensionNames[size_t(major - 128)] = names[i];
    }
    if (names) XFreeExtensionList(names);
}

}  // namespace

// Ahead of libX11's in the process's symbol lookup (this library comes before
// libX11 among a program's libraries), so GDK's calls and those of editors
// loaded later come here. Before we take over it is libX11's own.
extern "C" __attribute__((visibility("default"))) ErrorHandler XSetErrorHandler(ErrorHandler handler) {
    if (!takenOver.load()) return libX11SetErrorHandler(handler);
    std::lock_guard lock(requestMutex);
    const ErrorHandler previous = requested ? requested : onError;
    if (handler == onError || !handler) {
        // GDK's last trap popped: its span stays covered for errors to come.
        if (requested == toolkitHandler) {
            poppedSpans.push_back({trapStart, NextRequest(toolkitDisplay)});
            if (poppedSpans.size() > kRememberedSpans) poppedSpans.pop_front();
        }
        requested = nullptr;
    } else {
        // Later than the trap's own start when another handler hands GDK's
        // back: a later start only keeps more errors ours, never gives GDK
        // one that its traps do not cover.
        if (handler == toolkitHandler && requested != toolkitHandler) trapStart = NextRequest(toolkitDisplay);
        requested = handler;
    }
    return previous;
}

void setWindowSystemErrorHandler(WindowSystemErrorHandler handler) {
    std::lock_guard lock(handlerMutex);
    installedHandler = std::move(handler);
}

void installWindowSystemErrorHandling() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display) || takenOver.load()) return;
    toolkitDisplay = GDK_DISPLAY_XDISPLAY(display);
    learnExtensionNames(toolkitDisplay);
    std::lock_guard lock(requestMutex);
    toolkitHandler = libX11SetErrorHandler(onError);
    takenOver = true;
}
