/*
 * Creates and tears down one lilv plugin instance with the host features it needs. create decides
 * on a worker, builds the features, refuses plugins that require a feature not offered, then
 * instantiates under the world lock while capturing the plugin's log, and finally attaches the
 * worker and looks up the state interface. activate and deactivate track whether the instance is
 * running, and the destructor undoes everything in reverse order.
 */
#include "LV2Instance.h"
#include "LV2PluginLibrary.h"

namespace {

bool wantsWorker(LV2World& world, const LilvPlugin* plugin) {
    auto guard = world.lock();
    LilvNode* schedule = lilv_new_uri(world.world(), LV2_WORKER__schedule);
    LilvNode* interface = lilv_new_uri(world.world(), LV2_WORKER__interface);
    // A worker is made when the plugin lists worker scheduling as a feature or provides the worker
    // interface.
    const bool wants = lilv_plugin_has_feature(plugin, schedule) || lilv_plugin_has_extension_data(plugin, interface);
    lilv_node_free(schedule);
    lilv_node_free(interface);
    return wants;
}

std::string pluginURI(const LilvPlugin* plugin) { return lilv_node_as_uri(lilv_plugin_get_uri(plugin)); }

} // namespace

std::unique_ptr<LV2Instance> LV2Instance::create(LV2World& world, const LilvPlugin* plugin,
                                                 const LV2BlockSettings& settings, LV2StateDirectory& stateDirectory,
                                                 const std::string& name, std::string* error) {
    std::unique_ptr<LV2Instance> made(new LV2Instance());
    made->world_ = &world;
    made->sampleRate_ = settings.sampleRate;
    // Made before the features, which take a pointer to it.
    if (wantsWorker(world, plugin)) made->worker_ = std::make_unique<LV2Worker>();
    made->features_ = std::make_unique<LV2Features>(settings, made->worker_.get(), stateDirectory, name);
    // Checked before any plugin code is loaded or run.
    if (auto missing = made->features_->firstMissingRequired(world, plugin)) {
        if (error)
            *error = "The LV2 plugin " + pluginURI(plugin) + " requires the feature " + *missing +
                     ", which this host does not offer";
        return nullptr;
    }
    // Lives until after instantiation so that its failureReason can explain a failure, given what
    // the plugin logged.
    const LV2PluginLibrary library(world, plugin);
    made->features_->beginCapture();
    {
        auto guard = world.lock();
        // The capture is on around this call only, so just what the plugin logs while being made
        // is kept.
        made->instance_ = lilv_plugin_instantiate(plugin, settings.sampleRate, made->features_->instantiation());
    }
    const std::string reported = made->features_->endCapture();
    if (!made->instance_) {
        if (error)
            *error = "The LV2 plugin " + pluginURI(plugin) + " failed to instantiate: " + library.failureReason(reported);
        return nullptr;
    }
    if (made->worker_) {
        const auto* interface = static_cast<const LV2_Worker_Interface*>(
            lilv_instance_get_extension_data(made->instance_, LV2_WORKER__interface));
        // Needs the plugin's handle, so it can only happen once the instance exists.
        made->worker_->attach(interface, made->handle());
    }
    // Null when the plugin gives no state interface.
    made->state_ =
        static_cast<const LV2_State_Interface*>(lilv_instance_get_extension_data(made->instance_, LV2_STATE__interface));
    return made;
}

LV2Instance::~LV2Instance() {
    // Deactivated and the worker stopped before the instance is freed, so neither can call into
    // freed plugin data.
    if (active_) deactivate();
    if (worker_) worker_->stop();
    if (instance_) {
        auto guard = world_->lock();
        lilv_instance_free(instance_);
    }
}

void LV2Instance::activate() {
    // Repeated calls do nothing; deactivate keeps the same rule.
    if (active_) return;
    lilv_instance_activate(instance_);
    active_ = true;
}

void LV2Instance::deactivate() {
    if (!active_) return;
    lilv_instance_deactivate(instance_);
    active_ = false;
}
