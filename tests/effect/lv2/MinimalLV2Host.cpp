/*
 * Loads the plugin bundle's shared object once, resolves its lv2_descriptor entry, and wraps one
 * plugin instance made from that descriptor. PluginInstance's constructor builds an options array
 * and a feature list from a HostAnnouncement, interning URIs through its own URIDMap, then
 * instantiates. connect, activate, run and deactivate pass straight through to the descriptor.
 * cleanup, which the destructor also runs, deactivates first when the instance is still active,
 * then frees it.
 */
#include "MinimalLV2Host.h"

#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>

#include <dlfcn.h>

#include <stdexcept>

namespace effecttest {

std::string bundleBinaryPath() {
    return std::string(SORVANE_LV2_BUNDLE) + "/sorvaneAUfx_lv2.so";
}

const LV2_Descriptor* sorvaneDescriptor(uint32_t index) {
    // The lambda runs once, on the first call. If it throws, the static stays uninitialised, so
    // the next call tries to load again. The module handle is not closed here, so the descriptor's
    // code stays mapped.
    static LV2_Descriptor_Function entry = [] {
        void* module = ::dlopen(bundleBinaryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module) throw std::runtime_error(std::string("cannot load the bundle's binary: ") + ::dlerror());
        auto function = reinterpret_cast<LV2_Descriptor_Function>(::dlsym(module, "lv2_descriptor"));
        if (!function) throw std::runtime_error("the bundle's binary has no lv2_descriptor");
        return function;
    }();
    return entry(index);
}

URIDMap::URIDMap() {
    feature_.handle = this;
    // A captureless lambda converts to the C function pointer LV2 expects, and the handle carries
    // this object back into map.
    feature_.map = [](LV2_URID_Map_Handle handle, const char* uri) { return static_cast<URIDMap*>(handle)->map(uri); };
}

// Uses a linear search, and a URID is the URI's index plus one. The first URI mapped gets 1, 0 is
// never returned, and a repeated URI gets its earlier URID.
LV2_URID URIDMap::map(const char* uri) {
    for (size_t i = 0; i < uris_.size(); ++i)
        if (uris_[i] == uri) return LV2_URID(i + 1);
    uris_.push_back(uri);
    return LV2_URID(uris_.size());
}

PluginInstance::PluginInstance(double sampleRate, const HostAnnouncement& announcement)
    : descriptor_(sorvaneDescriptor()) {
    const std::pair<const char*, std::optional<int32_t>> lengths[] = {
        {LV2_BUF_SIZE__maxBlockLength, announcement.maxBlockLength},
        {LV2_BUF_SIZE__nominalBlockLength, announcement.nominalBlockLength},
        {LV2_BUF_SIZE__minBlockLength, announcement.minBlockLength},
    };
    // Reserving all three slots keeps optionValues_ from reallocating, so each
    // &optionValues_.back() stored in an option stays valid.
    optionValues_.reserve(3);
    for (const auto& [key, value] : lengths) {
        // A length left unset is not announced at all.
        if (!value) continue;
        optionValues_.push_back(*value);
        options_.push_back({LV2_OPTIONS_INSTANCE, 0, map_.map(key), sizeof(int32_t), map_.map(LV2_ATOM__Int),
                            &optionValues_.back()});
    }
    // An all-zero entry terminates the options array.
    options_.push_back({LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr});

    if (announcement.offerURIDMap) featureStorage_.push_back({LV2_URID__map, map_.feature()});
    // options_ is complete before its data() is taken; pushing to it after this would move its
    // storage.
    featureStorage_.push_back({LV2_OPTIONS__options, options_.data()});
    if (announcement.boundedBlockLength) featureStorage_.push_back({LV2_BUF_SIZE__boundedBlockLength, nullptr});
    if (announcement.fixedBlockLength) featureStorage_.push_back({LV2_BUF_SIZE__fixedBlockLength, nullptr});
    // features_ holds pointers into featureStorage_, so featureStorage_ must not grow after this.
    // The trailing null terminates the list the plugin walks.
    for (const auto& feature : featureStorage_) features_.push_back(&feature);
    features_.push_back(nullptr);

    const std::string bundle = std::string(SORVANE_LV2_BUNDLE) + "/";
    // The bundle path is passed with a trailing slash. Instantiation may return null, which
    // valid() then reports.
    handle_ = descriptor_->instantiate(descriptor_, sampleRate, bundle.c_str(), features_.data());
}

PluginInstance::~PluginInstance() {
    cleanup();
}

void PluginInstance::connect(const float* leftIn, const float* rightIn, float* leftOut, float* rightOut) {
    // LV2 port pointers are non-const even for inputs, hence the casts.
    descriptor_->connect_port(handle_, 0, const_cast<float*>(leftIn));
    descriptor_->connect_port(handle_, 1, const_cast<float*>(rightIn));
    descriptor_->connect_port(handle_, 2, leftOut);
    descriptor_->connect_port(handle_, 3, rightOut);
}

void PluginInstance::activate() {
    descriptor_->activate(handle_);
    active_ = true;
}

void PluginInstance::run(uint32_t frames) {
    descriptor_->run(handle_, frames);
}

void PluginInstance::deactivate() {
    // Makes deactivate a no-op when the instance is not active, so cleanup can call it
    // unconditionally.
    if (!active_) return;
    descriptor_->deactivate(handle_);
    active_ = false;
}

void PluginInstance::cleanup() {
    // A null handle means instantiation failed or cleanup already ran, so a second call, and the
    // destructor after it, does nothing.
    if (!handle_) return;
    deactivate();
    descriptor_->cleanup(handle_);
    handle_ = nullptr;
}

} // namespace effecttest
