// The shared library of an LV2 plugin, opened the way lilv opens it and held
// open while lilv makes an instance: lilv's own opening then finds it loaded
// (its constructors run once), and when lilv fails, which it reports only on
// standard error, this says why.
#pragma once

#include "LV2World.h"

#include <string>

class LV2PluginLibrary {
public:
    // Reads the plugin's data under the world's lock; any thread.
    LV2PluginLibrary(LV2World& world, const LilvPlugin* plugin);
    ~LV2PluginLibrary();
    LV2PluginLibrary(const LV2PluginLibrary&) = delete;
    LV2PluginLibrary& operator=(const LV2PluginLibrary&) = delete;

    // The reason for "The LV2 plugin <URI> failed to instantiate: <reason>":
    // the dynamic loader's message when the library cannot be loaded (an
    // undefined symbol, a missing dependency), a library without the LV2
    // entry point or without the plugin; else that the plugin's instantiate
    // function returned no instance, with `reported` (what the plugin logged
    // meanwhile) when there is any.
    std::string failureReason(const std::string& reported) const;

private:
    void* handle_ = nullptr;
    std::string problem_;  // empty when the library loads and describes the plugin
};
