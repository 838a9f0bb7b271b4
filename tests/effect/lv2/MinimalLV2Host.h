// The smallest LV2 host: loads the bundle's binary as a host does (dlopen,
// lv2_descriptor), offers urid:map and the options and buf-size features the
// test chooses, and drives one instance through the descriptor's calls on the
// test's own buffers.
#pragma once

#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace effecttest {

inline constexpr const char* kPluginURI = "https://quenmoor.com/ns/sorvane/sorvaneAUfx";

// The bundle's shared object, loaded once for the process.
const LV2_Descriptor* sorvaneDescriptor(uint32_t index = 0);
std::string bundleBinaryPath();

// What the host announces at instantiation.
struct HostAnnouncement {
    std::optional<int32_t> maxBlockLength{}, nominalBlockLength{}, minBlockLength{};
    bool boundedBlockLength = false;
    bool fixedBlockLength = false;
    bool offerURIDMap = true;
};

class URIDMap {
public:
    URIDMap();
    LV2_URID map(const char* uri);
    LV2_URID_Map* feature() { return &feature_; }

private:
    std::vector<std::string> uris_;
    LV2_URID_Map feature_;
};

class PluginInstance {
public:
    explicit PluginInstance(double sampleRate, const HostAnnouncement& announcement = {});
    ~PluginInstance();
    PluginInstance(const PluginInstance&) = delete;
    PluginInstance& operator=(const PluginInstance&) = delete;

    bool valid() const { return handle_ != nullptr; }
    // For calling the entry directly, as lilv's inline lilv_instance_run does.
    const LV2_Descriptor* descriptor() const { return descriptor_; }
    LV2_Handle handle() const { return handle_; }
    // Ports 0..3: left in, right in, left out, right out.
    void connect(const float* leftIn, const float* rightIn, float* leftOut, float* rightOut);
    void activate();
    void run(uint32_t frames);
    void deactivate();
    // Ends the instance now (cleanup); the destructor then does nothing.
    void cleanup();

private:
    URIDMap map_;
    std::vector<int32_t> optionValues_;
    std::vector<LV2_Options_Option> options_;
    std::vector<LV2_Feature> featureStorage_;
    std::vector<const LV2_Feature*> features_;
    const LV2_Descriptor* descriptor_;
    LV2_Handle handle_ = nullptr;
    bool active_ = false;
};

} // namespace effecttest
