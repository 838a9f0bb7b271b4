// Why lilv could not make an instance of a plugin: lilv itself only prints
// the loader's message to standard error and hands back nothing, so the
// library is looked at again after a failure, the way lilv loads it.
#pragma once

#include "LV2World.h"

#include <string>

// The reason, for the end of "The LV2 plugin <URI> failed to instantiate":
// the dynamic loader's message when the library cannot be loaded (an
// undefined symbol, a missing dependency), a library without the LV2 entry
// point or without the plugin, else that the plugin's instantiate function
// returned no instance, with what the plugin logged as an error (or warning)
// meanwhile when it logged anything. Takes the world's lock while it reads
// the plugin's data; loads and unloads the library (any thread).
std::string lv2InstantiationFailure(LV2World& world, const LilvPlugin* plugin, const std::string& reported);
