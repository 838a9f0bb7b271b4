#include "LV2PluginLibrary.h"

#include <lv2/core/lv2.h>

#include <dlfcn.h>

namespace {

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

} // namespace

LV2PluginLibrary::LV2PluginLibrary(LV2World& world, const LilvPlugin* plugin) {
    const PluginFiles files = pluginFiles(world, plugin);
    if (files.libraryPath.empty()) {
        problem_ = "it names no library file";
        return;
    }
    // As lilv opens it: every symbol bound at once.
    ::dlerror();
    handle_ = ::dlopen(files.libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* loader = ::dlerror();
        problem_ = "its library could not be loaded: " + std::string(loader ? loader : files.libraryPath);
        return;
    }
    auto descriptorAt = reinterpret_cast<LV2_Descriptor_Function>(::dlsym(handle_, "lv2_descriptor"));
    if (descriptorAt) {
        if (!describes(descriptorAt, files.uri)) problem_ = "its library " + files.libraryPath + " does not describe it";
        return;
    }
    // A library may list its plugins through lv2_lib_descriptor instead,
    // which wants the bundle and features: left to lilv.
    if (!::dlsym(handle_, "lv2_lib_descriptor"))
        problem_ = "its library " + files.libraryPath + " has no lv2_descriptor function";
}

LV2PluginLibrary::~LV2PluginLibrary() {
    if (handle_) ::dlclose(handle_);
}

std::string LV2PluginLibrary::failureReason(const std::string& reported) const {
    if (!problem_.empty()) return problem_;
    std::string reason = "its instantiate function returned no instance";
    if (!reported.empty()) reason += "; it reported: " + reported;
    return reason;
}
