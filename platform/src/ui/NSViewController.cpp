// View controllers: a lazily loaded view and an observable preferred size.
#include <Platform/NSView.h>

#include "WindowSystem.h"

#include <algorithm>

namespace {
constexpr const char* kPreferredContentSizeKey = "preferredContentSize";
}

NSKeyValueObserving::~NSKeyValueObserving() = default;

NSViewController::NSViewController() = default;
NSViewController::~NSViewController() = default;

// Loading waits for a usable window system: a controller asked while there
// is none tries again on its next request.
NSViewPtr NSViewController::view() {
    if (!viewLoadAttempted_) {
        if (!windowSystemReady()) return nullptr;
        viewLoadAttempted_ = true;
        loadView();
        if (view_) viewDidLoad();
    }
    return view_;
}

bool NSViewController::isViewLoaded() const { return view_ != nullptr; }

void NSViewController::setView(NSViewPtr view) {
    viewLoadAttempted_ = true;
    view_ = std::move(view);
}

void NSViewController::loadView() {}

void NSViewController::viewDidLoad() {}

NSSize NSViewController::preferredContentSize() const {
    std::lock_guard lock(mutex_);
    return preferredContentSize_;
}

// Observers are told outside the lock, so that they may call back into the
// controller (or remove themselves) while they handle the notice.
void NSViewController::setPreferredContentSize(NSSize size) {
    std::vector<Observation> observers;
    NSSize old;
    {
        std::lock_guard lock(mutex_);
        old = preferredContentSize_;
        preferredContentSize_ = size;
        for (const auto& observation : observations_)
            if (observation.keyPath == kPreferredContentSizeKey) observers.push_back(observation);
    }
    for (const auto& observation : observers) {
        NSKeyValueChange change;
        if (observation.options & NSKeyValueObservingOptionNew) change.newValue = size;
        if (observation.options & NSKeyValueObservingOptionOld) change.oldValue = old;
        observation.observer->observeValueForKeyPath(observation.keyPath, this, change, observation.context);
    }
}

void NSViewController::addObserver(NSKeyValueObserving* observer, const std::string& keyPath, unsigned long options,
                                   void* context) {
    if (!observer) return;
    std::lock_guard lock(mutex_);
    observations_.push_back(Observation{observer, keyPath, options, context});
}

void NSViewController::removeObserver(NSKeyValueObserving* observer, const std::string& keyPath, void* context) {
    std::lock_guard lock(mutex_);
    auto found = std::find_if(observations_.begin(), observations_.end(), [&](const Observation& observation) {
        return observation.observer == observer && observation.keyPath == keyPath && observation.context == context;
    });
    if (found != observations_.end()) observations_.erase(found);
}
