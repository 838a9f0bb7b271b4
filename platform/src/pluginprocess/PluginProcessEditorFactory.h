// The editor of a plugin that runs in a plugin process is shown by that
// process and embedded into the host's window on the window system, which
// lives in a library of its own (SorvanePlatformUI): that library installs
// the factory when it is loaded. Without it a unit in a plugin process
// answers a request for its view controller with none, and editors fall
// back to the generic one.
#pragma once

#include <functional>
#include <memory>

class NSViewController;
class PluginProcessUnit;

// Called on a thread of its own, never the main thread; answers the
// plugin's editor or nothing.
using PluginProcessEditorFactory =
    std::function<std::shared_ptr<NSViewController>(std::shared_ptr<PluginProcessUnit> unit)>;

void setPluginProcessEditorFactory(PluginProcessEditorFactory factory);
// The installed factory, or an empty function.
PluginProcessEditorFactory pluginProcessEditorFactory();
