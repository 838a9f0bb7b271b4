// The process-wide lilv world: every LV2 bundle installed on the machine (or
// in the directories of LV2_PATH), loaded once, with the URI nodes the
// platform asks about. lilv is not thread-safe: hold lock() around every call
// that reads the world or a plugin's data.
#pragma once

#include <lilv/lilv.h>

#include <mutex>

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

    LilvWorld* world() const { return world_; }
    const LV2Nodes& nodes() const { return nodes_; }
    std::unique_lock<std::recursive_mutex> lock() { return std::unique_lock(mutex_); }

    // The installed plugin with this URI, or null.
    const LilvPlugin* pluginWithURI(const char* uri);
    // True when the plugin's class is lv2:InstrumentPlugin or one of its subclasses.
    bool isInstrument(const LilvPlugin* plugin);

private:
    LV2World();

    std::recursive_mutex mutex_;
    LilvWorld* world_;
    LV2Nodes nodes_;
};
