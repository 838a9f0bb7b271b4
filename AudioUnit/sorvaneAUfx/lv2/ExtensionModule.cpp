/*
 * Loads the module once per process behind a lock and keeps it for the process's life. Only a
 * successful load is cached, so a failed load can be retried, and once a load succeeds, later
 * paths are ignored.
 */
#include "ExtensionModule.h"

#include <dlfcn.h>

#include <mutex>

const ExtensionModule* ExtensionModule::load(const std::string& path, std::string* error) {
    static std::mutex mutex;
    static const ExtensionModule* loaded = nullptr;
    std::lock_guard lock(mutex);
    if (loaded) return loaded;

    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = ::dlerror();
        *error = reason ? reason : "cannot load " + path;
        return nullptr;
    }
    auto entry = reinterpret_cast<AUExtensionEntryFunction>(::dlsym(handle, AUExtensionEntrySymbol));
    if (!entry) {
        *error = path + " has no extension entry " + AUExtensionEntrySymbol;
        ::dlclose(handle);
        return nullptr;
    }
    loaded = new ExtensionModule(entry);
    return loaded;
}

std::unique_ptr<AUViewController> ExtensionModule::makePrincipalController() const {
    std::unique_ptr<AUViewController> controller(entry_());
    return controller;
}
