/*
 * Builds and owns the LV2 feature arrays handed to one plugin instance. The constructor fills
 * options, features and two null-terminated pointer lists, one for instantiation and one for
 * state, all pointing into members of this object, which is why it cannot be copied. Its log
 * callbacks print each message and, between beginCapture and endCapture, keep the last error or
 * warning so that a failed instantiation can be explained.
 */
#include "LV2Features.h"
#include "LV2URIDMap.h"

#include <Platform/Foundation.h>

#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/parameters/parameters.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <cstdarg>
#include <cstdio>

namespace {

// Properties of the plugin itself that some plugins list among their
// features; a host has nothing to give for them.
constexpr const char* kPluginProperties[] = {LV2_CORE__hardRTCapable, LV2_CORE__inPlaceBroken, LV2_CORE__isLive};

} // namespace

LV2Features::LV2Features(const LV2BlockSettings& settings, LV2Worker* worker, LV2StateDirectory& stateDirectory,
                         std::string logName)
    : settings_(settings), logName_(std::move(logName)), log_{this, &LV2Features::logPrintf, &LV2Features::logVprintf} {
    LV2URIDMap& map = LV2URIDMap::shared();
    errorType_ = map.map(LV2_LOG__Error);
    warningType_ = map.map(LV2_LOG__Warning);
    const LV2_URID atomInt = map.map(LV2_ATOM__Int);
    const LV2_URID atomFloat = map.map(LV2_ATOM__Float);
    // Every option is given 4 bytes, which fits both the float sample rate and the 32-bit lengths.
    auto option = [&](const char* key, LV2_URID type, const void* value) {
        return LV2_Options_Option{LV2_OPTIONS_INSTANCE, 0, map.map(key), sizeof(int32_t), type, value};
    };
    // The values point into this object's own copy of the settings, not into the caller's.
    options_ = {
        option(LV2_PARAMETERS__sampleRate, atomFloat, &settings_.sampleRate),
        option(LV2_BUF_SIZE__minBlockLength, atomInt, &settings_.minBlockLength),
        option(LV2_BUF_SIZE__maxBlockLength, atomInt, &settings_.maxBlockLength),
        option(LV2_BUF_SIZE__nominalBlockLength, atomInt, &settings_.nominalBlockLength),
        option(LV2_BUF_SIZE__sequenceSize, atomInt, &settings_.sequenceSize),
        LV2_Options_Option{LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr},
    };

    // Reserved up front: the feature pointers below point into this vector.
    features_.reserve(10);
    features_.push_back({LV2_URID__map, map.mapFeature()});
    features_.push_back({LV2_URID__unmap, map.unmapFeature()});
    features_.push_back({LV2_OPTIONS__options, options_.data()});
    // Offered with no data: it only promises that runs stay within maxBlockLength.
    features_.push_back({LV2_BUF_SIZE__boundedBlockLength, nullptr});
    features_.push_back({LV2_LOG__log, &log_});
    if (worker) features_.push_back({LV2_WORKER__schedule, worker->scheduleFeature()});
    // Taken only after every push, so no later growth can move what they point to.
    for (const LV2_Feature& feature : features_) instantiation_.push_back(&feature);
    for (const LV2_Feature* feature : {stateDirectory.makePathFeature(), stateDirectory.mapPathFeature(),
                                       stateDirectory.freePathFeature()}) {
        instantiation_.push_back(feature);
        state_.push_back(feature);
    }
    // State calls get map and unmap as well.
    state_.push_back(&features_[0]);
    state_.push_back(&features_[1]);
    // The worker's feature is the last one pushed whenever there is a worker.
    if (worker) state_.push_back(&features_.back());
    instantiation_.push_back(nullptr);
    state_.push_back(nullptr);
}

std::optional<std::string> LV2Features::firstMissingRequired(LV2World& world, const LilvPlugin* plugin) const {
    auto guard = world.lock();
    LilvNodes* required = lilv_plugin_get_required_features(plugin);
    std::optional<std::string> missing;
    LILV_FOREACH (nodes, i, required) {
        const char* uri = lilv_node_as_uri(lilv_nodes_get(required, i));
        // Features that are not URIs cannot be matched and are skipped.
        if (!uri) continue;
        bool offered = false;
        for (const LV2_Feature* feature : instantiation_)
            if (feature && std::string_view(feature->URI) == uri) offered = true;
        // Plugin properties wrongly listed as required features do not count as missing.
        for (const char* property : kPluginProperties)
            if (std::string_view(property) == uri) offered = true;
        if (!offered) {
            missing = uri;
            break;
        }
    }
    lilv_nodes_free(required);
    return missing;
}

int LV2Features::logPrintf(LV2_Log_Handle handle, LV2_URID type, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int written = logVprintf(handle, type, format, args);
    va_end(args);
    return written;
}

// One log line per message, tagged with the plugin's name; the plugin's own
// line feed is dropped.
int LV2Features::logVprintf(LV2_Log_Handle handle, LV2_URID type, const char* format, va_list args) {
    auto* self = static_cast<LV2Features*>(handle);
    char message[1024];
    // written is the full length the message would have; what is kept is cut to 1023 characters.
    const int written = std::vsnprintf(message, sizeof message, format, args);
    if (written < 0) return written;
    size_t length = std::min<size_t>(size_t(written), sizeof message - 1);
    while (length > 0 && (message[length - 1] == '\n' || message[length - 1] == '\r')) message[--length] = '\0';
    if (length > 0) NSLog("[LV2] %s: %s", self->logName_.c_str(), message);
    // Only messages that still have text after the line feeds are removed are kept.
    if (length > 0 && self->capturing_.load(std::memory_order_acquire)) self->capture(type, message);
    // The untruncated length is returned, as vsnprintf gives it.
    return written;
}

void LV2Features::beginCapture() {
    std::lock_guard lock(captureMutex_);
    capturedError_.clear();
    capturedWarning_.clear();
    // Cleared before capturing starts, so messages from an earlier instantiation are never
    // reported.
    capturing_.store(true, std::memory_order_release);
}

std::string LV2Features::endCapture() {
    // Stopped first, so a plugin thread logging now either finishes under the mutex or sees
    // capturing off in capture.
    capturing_.store(false, std::memory_order_release);
    std::lock_guard lock(captureMutex_);
    return !capturedError_.empty() ? capturedError_ : capturedWarning_;
}

void LV2Features::capture(LV2_URID type, const char* message) {
    std::lock_guard lock(captureMutex_);
    // Checked again under the mutex, so a message arriving after endCapture changes nothing.
    if (!capturing_.load(std::memory_order_relaxed)) return;
    // A later message of the same kind replaces an earlier one; types other than error and warning
    // are ignored.
    if (type == errorType_) capturedError_ = message;
    else if (type == warningType_) capturedWarning_ = message;
}
