// Errors that the window system (the X server) reports about requests of
// this process.
//
// The toolkit's own handling ends the process on the first error that no
// part of it was expecting. A program that shows windows of code it does not
// control (plugin editors, whose windows may go away under them) installs a
// handler instead: from the moment the window system is opened every such
// error reaches it, and the process goes on. Errors that the toolkit traps
// around a call of its own (to learn whether that call failed) stay the
// toolkit's and are not reported.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

struct WindowSystemError {
    // The error's name and text ("BadWindow (invalid Window parameter)").
    std::string error;
    // The request that caused it: its name ("X_QueryTree"; an extension's
    // request as "<extension>.<name or minor code>") and its codes.
    std::string request;
    int majorCode = 0;
    int minorCode = 0;
    // The resource the request named (a window, a drawable, ...), as the
    // window system reports it.
    unsigned long resource = 0;
    // Whether the request came over the toolkit's own connection to the
    // window system (where the windows of NSWindow live), or over another
    // one of this process (a plugin editor's own connection).
    bool onToolkitConnection = false;
};

using WindowSystemErrorHandler = std::function<void(const WindowSystemError&)>;

// Installs the handler in place of the previous one (any thread). It runs on
// the main thread, in submission order, after the error has been read: it may
// use windows and views. An empty handler drops errors silently; no error
// ends the process once the window system has been opened by this platform.
void setWindowSystemErrorHandler(WindowSystemErrorHandler handler);
