#include "LV2InstantiationFailure.h"

#include <lv2/core/lv2.h>

#include <dlfcn.h>

#include <cstring>
#include <memory>

namespace {

struct LibraryCloser {
    void operator()(void* handle) const { ::dlclose(handle); }
};
using Library = std::unique_ptr<void, LibraryCloser>;

struct PluginFiles {
    std::string uri;
    std::string libraryPath;  // empty when the plugin names none lilv can read
};

PluginFiles pluginFiles(LV2World& world, const LilvPlugin* plugin) {
    auto guard = world.lock();
    PluginFiles files;
    files.uri = lilv_node_as_uri(lilv_plugin_get_uri(plugin));
    if (const LilvNode* library = lilv_plugin_get_library_uri(plugin)) {
        if (char* path = lilv_file_uri_parse(lilv_node_as_uri(library), nullptr)) {
            files.libraryPath = path;
            lilv_free(path);
        }
    }
    return files;
}

bool describes(LV2_Descriptor_Function descriptorAt, const std::string& uri) {
    // A library lists its plugins from index 0 until it answers null.
    for (uint32_t index = 0; index < 1u << 16; ++index) {
        const LV2_Descriptor* descriptor = descriptorAt(index);
        if (!descriptor) return false;
        if (descriptor->URI && uri == descriptor->URI) return true;
    }
    return false;
}

std::string returnedNothing(const std::string& reported) {
    std::string reason = "its instantiate function returned no instance";
    if (!reported.empty()) reason += "; it reported: " + reported;
    return reason;
}

} // namespace

std::string lv2InstantiationFailure(LV2World& world, const LilvPlugin* plugin, const std::string& reported) {
    const PluginFiles files = pluginFiles(world, plugin);
    if (files.libraryPath.empty()) return "it names no library file";
    // As lilv opens it: every symbol bound at once.
    ::dlerror();
    Library library(::dlopen(files.libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL));
    if (!library) {
        const char* loader = ::dlerror();
        return "its library could not be loaded: " + std::string(loader ? loader : files.libraryPath);
    }
    auto descriptorAt = reinterpret_cast<LV2_Descriptor_Function>(::dlsym(library.get(), "lv2_descriptor"));
    if (!descriptorAt) {
        // Libraries may list their plugins through lv2_lib_descriptor instead,
        // which takes the bundle and features: not called here.
        if (::dlsym(library.get(), "lv2_lib_descriptor")) return returnedNothing(reported);
        return "its library " + files.libraryPath + " has no lv2_descriptor function";
    }
    if (!describes(descriptorAt, files.uri)) return "its library " + files.libraryPath + " does not describe it";
    return returnedNothing(reported);
}
