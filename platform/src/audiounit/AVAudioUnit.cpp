// Instantiation of installed components, and the instance as hosts hold it.
#include <Platform/AVAudioUnit.h>

#include "AudioUnitHandle.h"
#include "components/ComponentRegistry.h"

#include <exception>
#include <system_error>
#include <thread>

namespace {

// Reads the code from its high byte down and stops at the first zero byte. For example, bytes 'a',
// 'b', 0, 'c' give "ab".
std::string codeText(uint32_t code) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = char((code >> shift) & 0xFF);
        if (c == '\0') break;
        text += c;
    }
    return text;
}

// Type, subtype and manufacturer codes joined by slashes, used in the not-found message.
std::string identifierText(const AudioComponentDescription& description) {
    return codeText(description.componentType) + "/" + codeText(description.componentSubType) + "/" +
           codeText(description.componentManufacturer);
}

// outError must be non-null, since it is written unconditionally. instantiate always passes the
// worker's own error variable.
AVAudioUnitPtr failWith(NSErrorPtr* outError, OSStatus status, std::string description) {
    *outError = makeError(NSOSStatusErrorDomain, status, std::move(description));
    return nullptr;
}

// Names the unit already set take precedence over the component's. A missing component name is
// built as manufacturer, colon, unit name, so "M" and "U" give "M: U". Without a manufacturer it
// is the unit name alone.
void adoptComponentNames(AUAudioUnit& unit, const AVAudioUnitComponent& component) {
    auto unitName = unit.audioUnitName() ? unit.audioUnitName() : component.name();
    auto manufacturer = unit.manufacturerName() ? unit.manufacturerName() : component.manufacturerName();
    auto componentName = unit.componentName();
    if (!componentName && unitName) componentName = manufacturer ? *manufacturer + ": " + *unitName : *unitName;
    unit.setNames(componentName, unitName, manufacturer);
}

// Only the first matching component is used. An out-of-process request is checked first, so with
// no match it reports NotPermitted rather than ComponentNotFound.
AVAudioUnitPtr instantiate(const AudioComponentDescription& description, uint32_t options, NSErrorPtr* outError) {
    const auto components = ComponentRegistry::shared().matching(description);
    const bool outOfProcess = options & kAudioComponentInstantiation_LoadOutOfProcess;
    if (outOfProcess && (components.empty() || !components.front()->outOfProcessFactory()))
        return failWith(outError, kAudioComponentErr_NotPermitted, "Out-of-process instantiation is not available");
    if (components.empty())
        return failWith(outError, kAudioComponentErr_ComponentNotFound,
                        "No installed audio unit matches " + identifierText(description));
    const AVAudioUnitComponentPtr& component = components.front();
    const AUAudioUnitFactoryFunction& factory = outOfProcess ? component->outOfProcessFactory() : component->factory();
    if (!factory) return failWith(outError, kAudioUnitErr_FailedInitialization, "The audio unit cannot be created");
    AUAudioUnitPtr unit;
    // Exceptions from the factory become FailedInitialization errors. A null unit returned without
    // an exception passes on whatever error the factory wrote.
    try {
        unit = factory(component->audioComponentDescription(), options, outError);
    } catch (const std::exception& exception) {
        return failWith(outError, kAudioUnitErr_FailedInitialization, exception.what());
    } catch (...) {
        return failWith(outError, kAudioUnitErr_FailedInitialization, "The audio unit failed to initialise");
    }
    if (!unit) return nullptr;
    adoptComponentNames(*unit, *component);
    // A low-level handle is made only for components that declare one.
    return std::make_shared<AVAudioUnit>(std::move(unit), component->hasLowLevelHandle());
}

} // namespace

void AVAudioUnit::instantiateWithComponentDescription(const AudioComponentDescription& description, uint32_t options,
                                                      CompletionHandler completionHandler) {
    // description and options are copied into the closure, so the caller's values may go away
    // before the detached worker runs.
    auto work = [description, options, completionHandler] {
        NSErrorPtr error;
        AVAudioUnitPtr unit = instantiate(description, options, &error);
        if (completionHandler) completionHandler(std::move(unit), std::move(error));
    };
    try {
        // The completion handler runs on this detached thread, not on the caller's.
        std::thread(work).detach();
    } catch (const std::system_error& failure) {
        // If the thread cannot start, the handler is called at once on the caller's thread with an
        // error.
        if (completionHandler)
            completionHandler(nullptr, makeError(NSOSStatusErrorDomain, kAudioUnitErr_FailedInitialization,
                                                 std::string("Cannot start instantiation: ") + failure.what()));
    }
}

// The handle holds a raw pointer to the unit, tagged live. unit_ keeps that unit alive for as long
// as this object lives.
AVAudioUnit::AVAudioUnit(AUAudioUnitPtr unit, bool hasLowLevelHandle) : unit_(std::move(unit)) {
    if (hasLowLevelHandle && unit_) handle_ = new OpaqueAudioComponentInstance{OpaqueAudioComponentInstance::kLiveTag,
                                                                                unit_.get()};
}

AVAudioUnit::~AVAudioUnit() {
    if (!handle_) return;
    // The tag is cleared before the handle is freed. unitOf accepts only the live tag.
    handle_->tag = 0;
    delete handle_;
}
