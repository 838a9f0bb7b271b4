// The LV2 entry of the effect: the one symbol the bundle's shared object
// exports. Each callback hands over to LV2EffectInstance.
#include "LV2EffectInstance.h"

#include <lv2/core/lv2.h>

namespace {

LV2EffectInstance* instanceOf(LV2_Handle handle) {
    return static_cast<LV2EffectInstance*>(handle);
}

LV2_Handle instantiate(const LV2_Descriptor*, double sampleRate, const char* bundlePath,
                       const LV2_Feature* const* features) {
    // The released pointer becomes the host's handle and is owned by the host until it calls
    // cleanup; an empty result releases as null, which tells the host instantiation failed.
    return LV2EffectInstance::instantiate(sampleRate, bundlePath, features).release();
}

void connectPort(LV2_Handle handle, uint32_t port, void* data) {
    instanceOf(handle)->connectPort(port, data);
}

void activate(LV2_Handle handle) {
    instanceOf(handle)->activate();
}

void run(LV2_Handle handle, uint32_t frameCount) {
    instanceOf(handle)->run(frameCount);
}

void deactivate(LV2_Handle handle) {
    instanceOf(handle)->deactivate();
}

void cleanup(LV2_Handle handle) {
    // Deletes the object released in instantiate, so every handle must come from that function.
    delete instanceOf(handle);
}

// The effect offers no extension interfaces, so every URI gets null.
const void* extensionData(const char*) {
    return nullptr;
}

const LV2_Descriptor kDescriptor = {
    SORVANE_LV2_URI, instantiate, connectPort, activate, run, deactivate, cleanup, extensionData,
};

} // namespace

extern "C" LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
    // The bundle holds one plugin: index 0 yields the descriptor, and any other index returns
    // null, which ends the host's enumeration.
    return index == 0 ? &kDescriptor : nullptr;
}
