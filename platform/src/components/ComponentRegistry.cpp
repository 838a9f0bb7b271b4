/*
 * Installed components are kept in a vector guarded by a mutex. shared() installs the platform
 * instruments, the component modules and the LV2 instruments once. A thread-local flag lets
 * registrations made during that installation reach the registry without entering std::call_once
 * again. Lookups match the type, subtype and manufacturer, and a zero in any of these matches any
 * value.
 */
#include "ComponentRegistry.h"

namespace {

// This flag is set only on the thread running the installation; without it, a module calling
// shared() from its registration would call std::call_once on the same flag from within it.
thread_local bool installing = false;

// For example, a wanted value of 0 matches any actual value, and 5 matches only 5.
bool fieldMatches(uint32_t wanted, uint32_t actual) { return wanted == 0 || wanted == actual; }

bool descriptionMatches(const AudioComponentDescription& wanted, const AudioComponentDescription& actual) {
    return fieldMatches(wanted.componentType, actual.componentType) &&
           fieldMatches(wanted.componentSubType, actual.componentSubType) &&
           fieldMatches(wanted.componentManufacturer, actual.componentManufacturer);
}

} // namespace

ComponentRegistry& ComponentRegistry::shared() {
    static ComponentRegistry registry;
    static std::once_flag installed;
    // Other threads calling shared() during installation wait in call_once until it finishes.
    if (!installing) {
        std::call_once(installed, [] {
            installing = true;
            registerPlatformInstruments();
            loadComponentModules();
            registerLV2Instruments();
            installing = false;
        });
    }
    return registry;
}

AVAudioUnitComponentPtr ComponentRegistry::add(AVAudioUnitComponentPtr component) {
    std::lock_guard lock(mutex_);
    // Duplicates are not checked, so the same pointer can appear twice, and remove takes out only
    // the first.
    components_.push_back(component);
    return component;
}

bool ComponentRegistry::remove(const AVAudioUnitComponentPtr& component) {
    std::lock_guard lock(mutex_);
    for (auto it = components_.begin(); it != components_.end(); ++it) {
        if (*it == component) {
            components_.erase(it);
            return true;
        }
    }
    return false;
}

std::vector<AVAudioUnitComponentPtr> ComponentRegistry::matching(const AudioComponentDescription& description) const {
    std::lock_guard lock(mutex_);
    std::vector<AVAudioUnitComponentPtr> found;
    for (const auto& component : components_)
        if (descriptionMatches(description, component->audioComponentDescription())) found.push_back(component);
    return found;
}
