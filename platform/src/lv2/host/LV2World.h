// The process-wide lilv world: every LV2 bundle installed on the machine (or
// in the directories of LV2_PATH), loaded once, with the URI nodes the
// platform asks about. A process that hosts a single plugin (a plugin
// process) may load only the bundles that plugin needs instead.
// lilv is not thread-safe: hold lock() around every call that reads the world
// or a plugin's data.
#pragma once

#include <lilv/lilv.h>

#include <mutex>
#include <string>
#include <vector>

struct LV2Nodes {
    LilvNode* instrumentClass;
    LilvNode* audioPort;
    LilvNode* controlPort;
    LilvNode* cvPort;
    LilvNode* atomPort;
    LilvNode* inputPort;
    LilvNode* outputPort;
    LilvNode* midiEvent;
    LilvNode* connectionOptional;
    LilvNode* controlDesignation;
    LilvNode* designation;
    LilvNode* minimumSize;
    LilvNode* unit;
    LilvNode* unitSymbol;
    LilvNode* doapName;
    LilvNode* hardRTCapable;
    LilvNode* inPlaceBroken;
    LilvNode* isLive;
    LilvNode* toggled;
    LilvNode* integer;
    LilvNode* enumeration;
    LilvNode* sampleRate;
    LilvNode* logarithmic;
};

class LV2World {
public:
    // Loaded on first use; lives as long as the process (instances keep
    // pointers into it).
    static LV2World& shared();
    // Makes the world of this process load only these bundles (directory
    // URIs, as bundlesOf gives them) instead of every installed one. Only
    // before the first call of shared(), on the thread that then makes it;
    // false (and no effect) once the world exists.
    static bool loadOnly(std::vector<std::string> bundleURIs);

    // The bundles a world needs to host this plugin alone: its own bundle,
    // those holding its data and its editors, and the LV2 vocabularies the
    // platform reads (the plugin classes, the units). Empty when the plugin
    // has no bundle of its own.
    std::vector<std::string> bundlesOf(const LilvPlugin* plugin);

    LilvWorld* world() const { return world_; }
    const LV2Nodes& nodes() const { return nodes_; }
    std::unique_lock<std::recursive_mutex> lock() { return std::unique_lock(mutex_); }

    // The installed plugin with this URI, or null.
    const LilvPlugin* pluginWithURI(const char* uri);
    // True when the plugin's class is lv2:InstrumentPlugin or one of its subclasses.
    bool isInstrument(const LilvPlugin* plugin);

private:
    explicit LV2World(const std::vector<std::string>* onlyBundles);

    std::recursive_mutex mutex_;
    LilvWorld* world_;
    LV2Nodes nodes_;
};
