// The component manager and component installation.
#include <Platform/AVAudioUnit.h>

#include "ComponentRegistry.h"

AVAudioUnitComponentManager& AVAudioUnitComponentManager::sharedAudioUnitComponentManager() {
    static AVAudioUnitComponentManager manager;
    // Touching the registry here runs its one-time installation the first time the manager is
    // asked for.
    ComponentRegistry::shared();
    return manager;
}

std::vector<AVAudioUnitComponentPtr>
AVAudioUnitComponentManager::componentsMatchingDescription(const AudioComponentDescription& description) const {
    // A zero field in the description matches any value.
    return ComponentRegistry::shared().matching(description);
}

AVAudioUnitComponentPtr AudioComponentRegister(const AudioComponentDescription& description,
                                               std::optional<std::string> name,
                                               std::optional<std::string> manufacturerName,
                                               AUAudioUnitFactoryFunction factory, bool hasLowLevelHandle) {
    // The returned pointer is the handle that AudioComponentUnregister removes by pointer
    // identity.
    return ComponentRegistry::shared().add(std::make_shared<const AVAudioUnitComponent>(
        description, std::move(name), std::move(manufacturerName), std::move(factory), hasLowLevelHandle));
}

bool AudioComponentUnregister(const AVAudioUnitComponentPtr& component) {
    // This returns false when the component is not registered.
    return ComponentRegistry::shared().remove(component);
}
