// One instantiated LV2 plugin with what it was given: its features, its
// worker (with the thread that serves it) and the extension interfaces the
// host calls. Freed in the right order: the worker stops before the plugin
// goes, the features after it.
#pragma once

#include "LV2Features.h"
#include "lv2/state/LV2StateDirectory.h"
#include "LV2World.h"
#include "LV2Worker.h"

#include <lv2/state/state.h>
#include <lv2/worker/worker.h>

#include <memory>
#include <string>

class LV2Instance {
public:
    // Fails with a description: a required feature this host does not offer
    // (named), or a failure to instantiate with its reason
    // (LV2PluginLibrary.h).
    static std::unique_ptr<LV2Instance> create(LV2World& world, const LilvPlugin* plugin,
                                               const LV2BlockSettings& settings, LV2StateDirectory& stateDirectory,
                                               const std::string& name, std::string* error);
    ~LV2Instance();
    LV2Instance(const LV2Instance&) = delete;
    LV2Instance& operator=(const LV2Instance&) = delete;

    LilvInstance* lilv() const { return instance_; }
    LV2_Handle handle() const { return lilv_instance_get_handle(instance_); }
    LV2Worker* worker() const { return worker_.get(); }
    const LV2_State_Interface* stateInterface() const { return state_; }
    const LV2Features& features() const { return *features_; }
    double sampleRate() const { return sampleRate_; }

    void activate();
    void deactivate();
    bool active() const { return active_; }

private:
    LV2Instance() = default;

    LV2World* world_ = nullptr;
    std::unique_ptr<LV2Worker> worker_;
    std::unique_ptr<LV2Features> features_;
    LilvInstance* instance_ = nullptr;
    const LV2_State_Interface* state_ = nullptr;
    double sampleRate_ = 0;
    bool active_ = false;
};
