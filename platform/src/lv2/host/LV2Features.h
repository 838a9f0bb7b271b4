// The host features one plugin instance is given: URID map and unmap,
// options (sample rate and block lengths), bounded block length, the worker,
// the state path features and the log. The arrays stay in place for the
// life of the instance, as plugins may keep pointers into them.
#pragma once

#include "lv2/state/LV2StateDirectory.h"
#include "LV2World.h"
#include "LV2Worker.h"

#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/options/options.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct LV2BlockSettings {
    float sampleRate = 44100.0f;
    int32_t minBlockLength = 0;
    int32_t maxBlockLength = 4096;
    int32_t nominalBlockLength = 512;
    int32_t sequenceSize = 65536;
};

class LV2Features {
public:
    // worker may be null (the plugin has no worker interface); the others
    // must outlive the features.
    LV2Features(const LV2BlockSettings& settings, LV2Worker* worker, LV2StateDirectory& stateDirectory,
                std::string logName);
    LV2Features(const LV2Features&) = delete;
    LV2Features& operator=(const LV2Features&) = delete;

    // Null-terminated, for instantiation.
    const LV2_Feature* const* instantiation() const { return instantiation_.data(); }
    // Null-terminated, for saving and restoring state.
    const LV2_Feature* const* state() const { return state_.data(); }

    // The first feature the plugin requires that is not offered here
    // (world locked), or nothing.
    std::optional<std::string> firstMissingRequired(LV2World& world, const LilvPlugin* plugin) const;

    // Around instantiation: keeps the last error the plugin logs meanwhile
    // (else its last warning), which endCapture hands back (empty: none), so
    // that a plugin that refuses to be made can say why.
    void beginCapture();
    std::string endCapture();

private:
    static int logPrintf(LV2_Log_Handle handle, LV2_URID type, const char* format, ...);
    static int logVprintf(LV2_Log_Handle handle, LV2_URID type, const char* format, va_list args);

    void capture(LV2_URID type, const char* message);

    LV2BlockSettings settings_;
    std::string logName_;
    LV2_URID errorType_ = 0, warningType_ = 0;
    // Written only while capturing_ (instantiation), under captureMutex_: a
    // plugin may log from threads of its own.
    std::atomic<bool> capturing_{false};
    std::mutex captureMutex_;
    std::string capturedError_, capturedWarning_;
    std::vector<LV2_Options_Option> options_;
    LV2_Log_Log log_;
    std::vector<LV2_Feature> features_;
    std::vector<const LV2_Feature*> instantiation_;
    std::vector<const LV2_Feature*> state_;
};
