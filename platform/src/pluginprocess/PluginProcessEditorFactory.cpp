/*
 * Keeps one process-wide editor factory behind a mutex, so it can be installed on one thread and
 * copied out on another.
 */
#include "PluginProcessEditorFactory.h"

#include <mutex>

namespace {
std::mutex factoryMutex;
PluginProcessEditorFactory installedFactory;
}  // namespace

void setPluginProcessEditorFactory(PluginProcessEditorFactory factory) {
    std::lock_guard lock(factoryMutex);
    installedFactory = std::move(factory);
}

PluginProcessEditorFactory pluginProcessEditorFactory() {
    std::lock_guard lock(factoryMutex);
    return installedFactory;
}
