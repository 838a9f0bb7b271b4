// The plugin editor presenter. Every step logs a line, so that the log shows
// where a show stopped, also on a machine without a graphical session.
#include "AUUIPresenter.h"

#include "HostLog.h"

#include <Platform/AppKit.h>
#include <Platform/CoreAudioKit.h>
#include <Platform/CoreFoundation.h>
#include <Platform/NSBundle.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <mutex>
#include <semaphore>
#include <typeinfo>
#include <vector>

namespace {

// "<Class: 0x...>" for an object, "(null)" for none, as objects print in the log.
template <class T>
std::string describe(const T* object) {
    // Objects print by dynamic type: typeid on the dereferenced object gives the most derived
    // class name in mangled form, which is demangled when possible and used raw otherwise (any
    // nonzero status, or a null result).
    if (!object) return "(null)";
    // Only reached with a non-null object, so dereferencing for typeid is defined here.
    const char* mangled = typeid(*object).name();
    int status = 0;
    // __cxa_demangle allocates its result with malloc when it succeeds. The free below releases
    // it, and free on null does nothing.
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    char text[512];
    // Names longer than the 512-byte buffer are cut short by snprintf rather than overflowing it.
    std::snprintf(text, sizeof text, "<%s: %p>", status == 0 && demangled ? demangled : mangled,
                  static_cast<const void*>(object));
    std::free(demangled);
    return text;
}

// Forwards the raw pointer, so an empty shared pointer prints "(null)" like a null one.
template <class T>
std::string describe(const std::shared_ptr<T>& object) {
    return describe(object.get());
}

NSErrorPtr presenterError(AUUIPresenterErrorCode code, const char* message) {
    return makeError(AUUIPresenterErrorDomain, code, message);
}

// Writes the error only when the caller passed somewhere to put it; a null outError simply drops
// it.
void report(NSErrorPtr* outError, NSErrorPtr error) {
    if (outError) *outError = std::move(error);
}

// Both sides must be more than one point. For example, 0x0 and 1x400 are rejected and 2x2 is
// accepted, so zero or placeholder sizes fall through to the next way of measuring.
bool usable(NSSize size) { return size.width > 1 && size.height > 1; }

// The answer of one tier-1 request, shared by the requesting thread and the
// unit's completion. Once the wait has ended nothing more is taken: an answer
// that comes later is dropped rather than written into a show that has
// moved on to the other tiers or to its window.
struct Tier1Request {
    // Guards waitEnded, answered and viewController, which both the requester and the completion
    // read and write.
    std::mutex mutex;
    // Set by the requester once its wait is over. From then on the completion keeps nothing.
    bool waitEnded = false;
    // Kept apart from viewController: a unit may answer with no controller, which counts as
    // answered but still leaves the later tiers to be tried.
    bool answered = false;
    NSViewControllerPtr viewController;
    // Starts at zero and is released at most once, by a completion that arrived before the wait
    // ended.
    std::binary_semaphore answeredSignal{0};
    // Taken when the request is made, only so the completion can log how long the unit took to
    // answer.
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

} // namespace

// Editors of plugins bring windows of their own into ours, which may go away
// under them: an X error they cause must not end the host.
AUUIPresenter::AUUIPresenter() {
    // The handler captures this. The shared presenter is never destroyed, so the pointer stays
    // valid for it.
    setWindowSystemErrorHandler([this](const WindowSystemError& error) { windowSystemErrorOccurred(error); });
}

AUUIPresenter& AUUIPresenter::sharedPresenter() {
    // Never destroyed: windows and observations may outlive static teardown.
    static AUUIPresenter* presenter = new AUUIPresenter();
    return *presenter;
}

// Callers capture locals by reference in work and read them right after, so they depend on this
// call returning only once work has run.
void AUUIPresenter::runOnMainSync(const std::function<void()>& work) { dispatchSyncMain(work); }

// --- Showing -------------------------------------------------------------------

bool AUUIPresenter::showUIForPluginId(const std::string& pluginId, const AUAudioUnitPtr& audioUnit,
                                      const AVAudioUnitPtr& avAudioUnit,
                                      const std::optional<std::string>& displayName, NSErrorPtr* outError,
                                      std::function<void()> completion, std::function<bool()> stillLoaded) {
    // Points into pluginId, which outlives every use in this call.
    const char* id = pluginId.c_str();
    hostLog("[AU-UI-DIAG][presenter] show: ENTRY pluginId=%s au=%s avAU=%s", id, describe(audioUnit).c_str(),
            describe(avAudioUnit).c_str());
    // Checked before the id is reserved, so a null unit leaves no reservation behind.
    if (!audioUnit) {
        hostLog("[AU-UI-DIAG][presenter] show: au is nil -> returning NO pluginId=%s", id);
        report(outError, presenterError(AUUIPresenterErrorNoAudioUnit, "AUAudioUnit is nil"));
        return false;
    }

    // A show that passes this test holds the plugin id until it returns, so
    // that a second show arriving while the first resolves its view is
    // refused like one arriving while the window is open: one window per
    // plugin id, each reachable by hide.
    bool alreadyOpen = false;
    // The test and the insertion run in one main-thread block, so two shows for the same id cannot
    // both pass. windowsByPluginId_ and resolving_ are touched only on the main thread.
    runOnMainSync([&] {
        alreadyOpen = windowsByPluginId_.count(pluginId) != 0 || resolving_.count(pluginId) != 0;
        if (!alreadyOpen) resolving_.insert(pluginId);
    });
    if (alreadyOpen) {
        hostLog("[AU-UI-DIAG][presenter] show: a window is ALREADY open -> returning NO pluginId=%s", id);
        report(outError,
               presenterError(AUUIPresenterErrorAlreadyOpen, "A UI window is already open for this plugin"));
        return false;
    }
    // The destructor frees the id on every return, successful ones included. By then a built
    // window has put the id into windowsByPluginId_, so it stays refused until that window closes.
    // It holds a reference to the pluginId parameter, which outlives it.
    struct Reservation {
        AUUIPresenter& presenter;
        const std::string& pluginId;
        ~Reservation() {
            runOnMainSync([&] { presenter.resolving_.erase(pluginId); });
        }
    } reservation{*this, pluginId};

    // Tier 1 wins over tier 2, and tier 2 over tier 3: a later tier is tried
    // only while nothing has been found.
    ResolvedView resolved;
    // Tier 1 blocks this thread for at most the tier-1 wait.
    if (audioUnit->respondsToRequestViewController()) {
        resolved.viewController = requestAudioUnitViewController(pluginId, audioUnit);
    } else {
        hostLog("[AU-UI-DIAG][presenter] show: Tier-1 unavailable (AU does not respond to "
                "requestViewControllerWithCompletionHandler) pluginId=%s",
                id);
    }

    // Tier 2 needs the AVAudioUnit and its underlying v2 unit handle. Without either, the show
    // goes straight to tier 3.
    if (avAudioUnit && !resolved.viewController && avAudioUnit->audioUnit()) {
        hostLog("[AU-UI-DIAG][presenter] show: Tier-2 legacy CocoaUI resolution STARTED pluginId=%s", id);
        runOnMainSync([&] { resolved.legacyView = loadCocoaUIViewForV2Unit(avAudioUnit->audioUnit()); });
        hostLog("[AU-UI-DIAG][presenter] show: Tier-2 resolution complete cocoaView=%s pluginId=%s",
                describe(resolved.legacyView).c_str(), id);
    }

    if (!resolved.viewController && !resolved.legacyView) {
        hostLog("[AU-UI-DIAG][presenter] show: Tier-3 generic parameter-view resolution STARTED pluginId=%s", id);
        AUGenericViewControllerPtr generic;
        // The generic controller is created and its view touched on the main thread. A failed init
        // leaves generic null, so tier 3 also finds nothing.
        runOnMainSync([&] {
            generic = AUGenericViewController::init();
            if (!generic) return;
            generic->setAuAudioUnit(audioUnit);
            (void)generic->view();
        });
        resolved.viewController = generic;
        hostLog("[AU-UI-DIAG][presenter] show: Tier-3 generic view-controller created generic=%s pluginId=%s",
                describe(generic).c_str(), id);
    }

    // Reached only when the unit gave no controller, no Cocoa UI bundle was usable and no generic
    // controller could be made.
    if (!resolved.viewController && !resolved.legacyView) {
        hostLog("[AU-UI-DIAG][presenter] show: NO view available (all tiers failed) -> returning NO pluginId=%s", id);
        report(outError, presenterError(AUUIPresenterErrorNoView,
                                        "No UI available: AU vended no view controller, no Cocoa UI bundle, and no "
                                        "generic fallback could be created"));
        return false;
    }

    hostLog("[AU-UI-DIAG][presenter] show: view resolved, building window on main thread pluginId=%s", id);
    BuildOutcome outcome = BuildOutcome::NoWindow;
    // The completion moves into the window's context and is called only when that window closes.
    runOnMainSync([&] {
        outcome = buildWindow(pluginId, displayName, std::move(completion), resolved, stillLoaded);
    });
    // Only the Unloaded outcome sets an error. NoWindow returns false with outError left as it
    // was, and its cause is only in the log.
    if (outcome == BuildOutcome::Unloaded) {
        report(outError, presenterError(AUUIPresenterErrorUnloaded, "Plugin not loaded"));
        return false;
    }
    if (outcome != BuildOutcome::Built) return false;
    // True means a window is registered and open. The caller's wait ends when the completion runs
    // at close.
    hostLog("[AU-UI-DIAG][presenter] show: returning YES (window built, semaphore wait now in handleShowUI) pluginId=%s",
            id);
    return true;
}

// Asked and waited for on the caller's thread, so that the main thread stays
// free for a unit that builds its controller there.
NSViewControllerPtr AUUIPresenter::requestAudioUnitViewController(const std::string& pluginId,
                                                                  const AUAudioUnitPtr& audioUnit) {
    hostLog("[AU-UI-DIAG][presenter] show: Tier-1 view-controller resolution STARTED "
            "(requestViewControllerWithCompletionHandler) pluginId=%s",
            pluginId.c_str());
    // Shared with the completion so that an answer arriving after this function has returned still
    // finds a valid object.
    auto request = std::make_shared<Tier1Request>();
    // The lambda captures pluginId by value, as it may run after this function's reference is
    // gone.
    audioUnit->requestViewControllerWithCompletionHandler([request, pluginId](NSViewControllerPtr viewController) {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - request->start).count();
        hostLog("[AU-UI-DIAG][presenter] show: Tier-1 completion FIRED after %.3fs vc=%s pluginId=%s", seconds,
                describe(viewController).c_str(), pluginId.c_str());
        {
            std::lock_guard lock(request->mutex);
            if (!request->waitEnded) {
                request->viewController = std::move(viewController);
                request->answered = true;
                request->answeredSignal.release();
                return;
            }
        }
        hostLog("[AU-UI-DIAG][presenter] show: Tier-1 completion arrived after the wait ended -> view controller "
                "dropped vc=%s pluginId=%s",
                describe(viewController).c_str(), pluginId.c_str());
    });
    (void)request->answeredSignal.try_acquire_for(std::chrono::seconds(kTier1WaitSeconds));

    // An answer that lands between the end of the wait and this point still counts.
    std::unique_lock lock(request->mutex);
    // Setting this under the mutex settles the race: either the completion already stored its
    // answer, which is read here, or it sees waitEnded and drops the answer.
    request->waitEnded = true;
    NSViewControllerPtr viewController = std::move(request->viewController);
    // An answer with a null controller still reads as answered; the null result then sends the
    // show on to tier 2 and tier 3.
    const bool answered = request->answered;
    lock.unlock();
    if (answered) {
        hostLog("[AU-UI-DIAG][presenter] show: Tier-1 resolution complete viewController=%s pluginId=%s",
                describe(viewController).c_str(), pluginId.c_str());
    } else {
        // On time-out the function returns a null controller, and the show moves on to the later
        // tiers.
        hostLog("[AU-UI-DIAG][presenter] show: Tier-1 completion DID NOT FIRE within 5.0s (TIMED OUT) pluginId=%s "
                "\u2014 AU view likely cannot be created headless",
                pluginId.c_str());
    }
    return viewController;
}

// Main thread. The maps are written here only, once the window exists.
AUUIPresenter::BuildOutcome AUUIPresenter::buildWindow(const std::string& pluginId,
                                                       const std::optional<std::string>& displayName,
                                                       std::function<void()> completion, const ResolvedView& resolved,
                                                       const std::function<bool()>& stillLoaded) {
    const char* id = pluginId.c_str();
    // Asking the controller for its view makes it load the view. Without a controller, the tier-2
    // view is used.
    const NSViewPtr view = resolved.viewController ? resolved.viewController->view() : resolved.legacyView;
    if (!view) {
        hostLog("[AU-UI-DIAG][presenter] show: resolved view is nil at window-build time -> aborting pluginId=%s", id);
        return BuildOutcome::NoWindow;
    }

    // The size is computed before the window exists, so the window starts at the plugin's size.
    // Placement is set later by center.
    const NSSize size = desiredContentSizeForViewController(resolved.viewController, resolved.legacyView);
    NSWindowPtr window = NSWindow::initWithContentRect(NSMakeRect(0, 0, size.width, size.height), kWindowStyle,
                                                       NSBackingStoreBuffered, false);
    if (!window) {
        hostLog("[AU-UI-DIAG][presenter] show: NSWindow could not be created -> aborting pluginId=%s", id);
        return BuildOutcome::NoWindow;
    }
    hostLog("[AU-UI-DIAG][presenter] show: NSWindow CREATED window=%p pluginId=%s", static_cast<void*>(window.get()), id);
    window->setTitle(displayName && !displayName->empty() ? *displayName : kFallbackWindowTitle);
    // Closing does not release the window. Its lifetime follows the NSWindowPtr references held in
    // the maps and by callers.
    window->setReleasedWhenClosed(false);
    // Lets windowWillClose reach the presenter. The delegate is cleared again on the Unloaded path
    // and at close.
    window->setDelegate(this);

    // The context is what windowWillClose needs later: the id to unregister, the controller to
    // stop observing, and the completion to call.
    auto context = std::make_shared<AUPresenterWindowContext>();
    context->pluginId = pluginId;
    context->viewController = resolved.viewController;
    context->completion = std::move(completion);

    {
        // A plugin that has left the host gets no window; one that leaves
        // after this finds its window registered and closes it.
        std::lock_guard lock(registryMutex_);
        // The registry mutex is the one closeUIForPluginId and endPresenting read under. Either
        // they see the id registered and close the window, or this check sees the plugin gone. On
        // that path the completion is dropped with the context and never called.
        if (ended_ || (stillLoaded && !stillLoaded())) {
            hostLog("[AU-UI-DIAG][presenter] show: plugin left the host while its view was resolved -> no window "
                    "pluginId=%s",
                    id);
            window->setDelegate(nullptr);
            return BuildOutcome::Unloaded;
        }
        // registeredIds_ is the copy of the open ids that other threads may read. The window maps
        // below are main-thread only.
        registeredIds_.insert(pluginId);
    }
    // Registered before any content is set, so fitWindow can find the context.
    windowsByPluginId_[pluginId] = window;
    contextsByWindow_[window.get()] = WindowEntry{window, context};
    hostLog("[AU-UI-DIAG][presenter] show: window REGISTERED in windowsByPluginId window=%p pluginId=%s",
            static_cast<void*>(window.get()), id);

    // Observing with the window pointer as context lets observeValueForKeyPath find the window
    // again. The flag makes windowWillClose remove the observation exactly once.
    if (context->viewController) {
        window->setContentViewController(context->viewController);
        context->viewController->addObserver(this, kPreferredContentSizeKey, NSKeyValueObservingOptionNew,
                                             window.get());
        context->observingPreferredSize = true;
    } else {
        // A legacy view gets no size updates, so it is made to follow the window's size instead.
        resolved.legacyView->setAutoresizingMask(NSViewWidthSizable | NSViewHeightSizable);
        window->setContentView(resolved.legacyView);
    }

    addTitlebarAccessoriesToWindow(window);
    // Fitted without animation before center, so the window is centered at its final size.
    fitWindow(window, false);
    window->center();

    // Activates the host so the window comes in front of other applications' windows.
    NSApplication::sharedApplication().activateIgnoringOtherApps(true);
    window->makeKeyAndOrderFront();
    hostLog("[AU-UI-DIAG][presenter] show: makeKeyAndOrderFront RETURNED window=%p pluginId=%s",
            static_cast<void*>(window.get()), id);
    hostLog("[AU-UI-DIAG][presenter] show: window open pluginId=%s", id);
    return BuildOutcome::Built;
}

// --- Sizing --------------------------------------------------------------------

NSSize AUUIPresenter::desiredContentSizeForViewController(const NSViewControllerPtr& viewController,
                                                          const NSViewPtr& fallbackView) {
    // Sizes are tried in order: preferred size, fitting size, frame, then kFallbackContentSize.
    // For example, preferred 0x0 with fitting 600x400 gives 600x400.
    NSViewPtr measured = fallbackView;
    if (viewController) {
        const NSSize preferred = viewController->preferredContentSize();
        if (usable(preferred)) return preferred;
        // With a controller, its own view replaces fallbackView as the view measured.
        measured = viewController->view();
    }
    // Laying out first makes fittingSize reflect the view's constraints.
    if (measured) {
        measured->layoutSubtreeIfNeeded();
        const NSSize fitting = measured->fittingSize();
        if (usable(fitting)) return fitting;
        const NSSize frame = measured->frame().size;
        if (usable(frame)) return frame;
    }
    return kFallbackContentSize;
}

// Only windows still in contextsByWindow_ are fitted, so a window that has already closed is left
// alone.
void AUUIPresenter::fitWindow(const NSWindowPtr& window, bool animate) {
    if (!window) return;
    auto found = contextsByWindow_.find(window.get());
    if (found == contextsByWindow_.end()) return;
    // The window's current content view serves as the fallback measure when the context has no
    // controller.
    const NSSize content = desiredContentSizeForViewController(found->second.context->viewController,
                                                               window->contentView());
    if (!usable(content)) return;
    // Converts the content size into a frame size that includes the title bar.
    const NSRect target = window->frameRectForContentRect(NSMakeRect(0, 0, content.width, content.height));
    const NSRect current = window->frame();
    // y grows upward: keeping the top edge means moving the origin by the change in height.
    const NSRect fitted = NSMakeRect(current.origin.x, current.origin.y + current.size.height - target.size.height,
                                     target.size.width, target.size.height);
    // An unchanged frame is not set again.
    if (NSEqualRects(fitted, current)) return;
    // For example, a frame at y=100 with height 500 and a target height of 300 moves to y=300, so
    // the top stays at 600.
    window->setFrame(fitted, true, animate);
}

void AUUIPresenter::observeValueForKeyPath(const std::string& keyPath, const void*, const NSKeyValueChange&,
                                           void* context) {
    // Only preferred-size changes are handled here; any other key path is ignored.
    if (keyPath != kPreferredContentSizeKey) return;
    // The map lookup and fitting are main-thread work. A window that closed before this ran is no
    // longer found, and nothing happens.
    runOnMainSync([&] {
        if (NSWindowPtr window = windowForPointer(context)) fitWindow(window, true);
    });
}

// Turns the raw context pointer back into the owning pointer the map holds, or null once the
// window is unregistered.
NSWindowPtr AUUIPresenter::windowForPointer(const void* window) const {
    auto found = contextsByWindow_.find(static_cast<const NSWindow*>(window));
    return found == contextsByWindow_.end() ? nullptr : found->second.window;
}

// --- Title-bar buttons -------------------------------------------------------------

void AUUIPresenter::addTitlebarAccessoriesToWindow(const NSWindowPtr& window) {
    // Both buttons capture this, which the window's lifetime does not outlast for the shared
    // presenter.
    addTitlebarButton("Fit", "Resize the window to the size the plugin expects",
                      [this](NSButton* sender) { fitButtonClicked(sender); }, window);
    addTitlebarButton("Done", "Finish configuring and capture with these settings",
                      [this](NSButton* sender) { doneButtonClicked(sender); }, window);
}

void AUUIPresenter::addTitlebarButton(const std::string& title, const std::string& toolTip, NSButton::Action action,
                                      const NSWindowPtr& window) {
    NSButtonPtr button = NSButton::buttonWithTitle(title, std::move(action));
    // Without a button or a window, nothing is added.
    if (!button || !window) return;
    button->setBezelStyle(NSBezelStyleRounded);
    button->setControlSize(NSControlSizeSmall);
    button->setFont(NSFont::systemFontOfSize(NSFont::smallSystemFontSize()));
    button->setToolTip(toolTip);
    button->sizeToFit();
    auto accessory = std::make_shared<NSTitlebarAccessoryViewController>();
    accessory->setView(button);
    accessory->setLayoutAttribute(NSLayoutAttributeRight);
    window->addTitlebarAccessoryViewController(accessory);
}

void AUUIPresenter::fitButtonClicked(NSButton* sender) {
    // A button not in a window, or a null sender, does nothing.
    NSWindow* window = sender ? sender->window() : nullptr;
    if (!window) return;
    // shared_from_this gives fitWindow an owning pointer to a window it only knows by a raw
    // pointer.
    fitWindow(window->shared_from_this(), true);
}

// "Done" only closes: the close handling releases the waiting show_ui.
void AUUIPresenter::doneButtonClicked(NSButton* sender) {
    NSWindow* window = sender ? sender->window() : nullptr;
    if (window) window->close();
}

// --- Legacy views ------------------------------------------------------------------

NSViewPtr AUUIPresenter::loadCocoaUIViewForV2Unit(AudioUnit audioUnit) {
    // The size is asked for first. A unit without the property, or one whose record is smaller
    // than an AudioUnitCocoaViewInfo, has no Cocoa UI.
    uint32_t size = 0;
    bool writable = false;
    if (AudioUnitGetPropertyInfo(audioUnit, kAudioUnitProperty_CocoaUI, kAudioUnitScope_Global, 0, &size,
                                 &writable) != noErr ||
        size < sizeof(AudioUnitCocoaViewInfo))
        return nullptr;

    // The record is read into whole references, so that a unit that reports
    // an odd size cannot leave part of one uninitialised.
    std::vector<const void*> record((size + sizeof(void*) - 1) / sizeof(void*), nullptr);
    // The call may lower size to the bytes it actually wrote, and what follows uses that value.
    if (AudioUnitGetProperty(audioUnit, kAudioUnitProperty_CocoaUI, kAudioUnitScope_Global, 0, record.data(), &size) !=
        noErr)
        return nullptr;
    // Slots after the first are class names. The size is clamped to the buffer, so the count never
    // passes the record. For example, 20 bytes with 8-byte pointers gives three slots and (20-8)/8
    // = 1 name.
    const size_t names = size >= sizeof(void*) ? (std::min<size_t>(size, record.size() * sizeof(void*)) -
                                                  sizeof(void*)) / sizeof(void*)
                                               : 0;
    // The first slot is the bundle URL; it may be null.
    auto* url = static_cast<CFURLRef>(record[0]);
    std::string className;
    // Only the first class name is used, but every name is released, since each slot holds a
    // reference this code must give back.
    for (size_t i = 0; i < names; ++i) {
        auto* name = static_cast<CFStringRef>(record[1 + i]);
        if (i == 0) className = CFStringGetString(name);
        if (name) CFRelease(name);
    }

    NSViewPtr view;
    if (url && !className.empty()) {
        NSBundlePtr bundle = NSBundle::bundleWithURL(url);
        // The class is looked up only in a bundle that loaded. A missing bundle or class leaves
        // the factory null.
        NSClassFactory viewClass = bundle && bundle->load() ? bundle->classNamed(className) : nullptr;
        // The factory object is owned here and destroyed after the view has been made. Only an
        // AUCocoaUIBase can make a view.
        std::unique_ptr<NSObject> factory(viewClass ? viewClass() : nullptr);
        if (auto* cocoaView = dynamic_cast<AUCocoaUIBase*>(factory.get()))
            view = cocoaView->uiViewForAudioUnit(audioUnit, kFallbackContentSize);
    }
    // Released on every path that got this far, with or without a view.
    if (url) CFRelease(url);
    return view;
}

// --- Closing -----------------------------------------------------------------------

void AUUIPresenter::windowWillClose(const NSNotification& notification) {
    // A window the presenter never registered produces only the log line.
    NSWindow* window = notification.object;
    auto found = contextsByWindow_.find(window);
    const bool present = found != contextsByWindow_.end();
    hostLog("[AU-UI-DIAG][presenter] windowWillClose: FIRED window=%p pluginId=%s (context %s)",
            static_cast<void*>(window), present ? found->second.context->pluginId.c_str() : "(null)",
            present ? "present" : "MISSING");
    if (!present) return;

    // Held here: the maps let go of the window below.
    const WindowEntry entry = found->second;
    // The reference stays valid after the erase below, because entry holds its own reference to
    // the context.
    AUPresenterWindowContext& context = *entry.context;
    // Removed with the same context pointer it was added with, before the controller can be let
    // go.
    if (context.observingPreferredSize) {
        context.viewController->removeObserver(this, kPreferredContentSizeKey, window);
        context.observingPreferredSize = false;
    }
    // All three registrations go before the completion runs, so a show for the same id that
    // follows the close is not refused as already open.
    contextsByWindow_.erase(found);
    windowsByPluginId_.erase(context.pluginId);
    {
        std::lock_guard lock(registryMutex_);
        registeredIds_.erase(context.pluginId);
    }

    // Detaching the controller or view lets the window drop its references to the plugin's UI.
    window->setDelegate(nullptr);
    if (window->contentViewController())
        window->setContentViewController(nullptr);
    else
        window->setContentView(nullptr);

    const char* id = context.pluginId.c_str();
    // The completion runs on the main thread, inside the close.
    if (context.completion) {
        hostLog("[AU-UI-DIAG][presenter] windowWillClose: signalling show_ui completion (close semaphore) pluginId=%s",
                id);
        context.completion();
        hostLog("[AU-UI-DIAG][presenter] windowWillClose: completion returned pluginId=%s", id);
    } else {
        hostLog("[AU-UI-DIAG][presenter] windowWillClose: NO completion block set pluginId=%s", id);
    }
}

// Returns before anything is closed. An id with no window only logs.
void AUUIPresenter::hideUIForPluginId(const std::string& pluginId) {
    hostLog("[AU-UI-DIAG][presenter] hide: ENTRY (dispatching to main queue) pluginId=%s", pluginId.c_str());
    dispatchAsyncMain([this, pluginId] {
        const char* id = pluginId.c_str();
        hostLog("[AU-UI-DIAG][presenter] hide: running on main queue pluginId=%s", id);
        auto found = windowsByPluginId_.find(pluginId);
        if (found == windowsByPluginId_.end()) {
            hostLog("[AU-UI-DIAG][presenter] hide: NO window registered for pluginId=%s -> no-op", id);
            return;
        }
        const NSWindowPtr window = found->second;
        hostLog("[AU-UI-DIAG][presenter] hide: window FOUND window=%p -> invoking [window close] pluginId=%s",
                static_cast<void*>(window.get()), id);
        // The close goes through windowWillClose, which unregisters the window and calls the
        // completion.
        window->close();
        hostLog("[AU-UI-DIAG][presenter] hide: [window close] returned pluginId=%s", id);
    });
}

// --- Plugins leaving the host ------------------------------------------------------

void AUUIPresenter::closeUIForPluginId(const std::string& pluginId) {
    {
        // The check runs under the registry mutex from any thread, so an id with no window costs
        // no trip to the main thread.
        std::lock_guard lock(registryMutex_);
        if (!registeredIds_.count(pluginId)) return;
    }
    // Synchronous: when this returns, the window of the leaving plugin has closed.
    // closeRegisteredWindow looks the id up again in the main-thread map.
    runOnMainSync([&] { closeRegisteredWindow(pluginId, "plugin left the host"); });
}

void AUUIPresenter::endPresenting() {
    std::vector<std::string> pluginIds;
    {
        std::lock_guard lock(registryMutex_);
        // From here on, buildWindow refuses every new window.
        ended_ = true;
        pluginIds.assign(registeredIds_.begin(), registeredIds_.end());
    }
    // With nothing registered, no trip to the main thread is made.
    if (pluginIds.empty()) return;
    runOnMainSync([&] {
        for (const auto& pluginId : pluginIds) closeRegisteredWindow(pluginId, "host stopping");
    });
}

// Main thread only. An id whose window closed after the registry was read is a no-op.
void AUUIPresenter::closeRegisteredWindow(const std::string& pluginId, const char* why) {
    auto found = windowsByPluginId_.find(pluginId);
    if (found == windowsByPluginId_.end()) return;
    const NSWindowPtr window = found->second;
    const char* id = pluginId.c_str();
    hostLog("[AU-UI-DIAG][presenter] close: %s -> invoking [window close] window=%p pluginId=%s", why,
            static_cast<void*>(window.get()), id);
    window->close();
    hostLog("[AU-UI-DIAG][presenter] close: [window close] returned pluginId=%s", id);
}

// --- Window-system errors ----------------------------------------------------------

void AUUIPresenter::windowSystemErrorOccurred(const WindowSystemError& error) {
    hostLog("[AU-UI-DIAG][presenter] X error %s from request %s (major %d, minor %d) on resource 0x%lx (%s "
            "connection)",
            error.error.c_str(), error.request.c_str(), error.majorCode, error.minorCode, error.resource,
            error.onToolkitConnection ? "the host's" : "another");
    // The error may be about a window that another program destroyed, or
    // about what an editor had inside it: a window the window system no
    // longer has is closed, as if by its close button.
    std::vector<std::string> gone;
    // Ids are collected first, because each close erases from windowsByPluginId_, which would
    // break an iteration still running over it.
    for (const auto& [pluginId, window] : windowsByPluginId_)
        if (window->isGoneFromWindowSystem()) gone.push_back(pluginId);
    for (const auto& pluginId : gone) closeRegisteredWindow(pluginId, "window gone from the window system");
}
