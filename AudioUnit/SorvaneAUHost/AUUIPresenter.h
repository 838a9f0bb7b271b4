// The plugin editor presenter: opens a loaded plugin's own editor in a window
// of the host process, follows the editor's size requests, and tells the
// waiting "show_ui" request when a person (or "hide_ui") has closed it.
//
// There is one presenter per process. Its two maps live on the main thread;
// every window step is carried there, while the audio unit's own view
// controller is requested and waited for on the caller's thread.
#pragma once

#include <Platform/AUAudioUnit.h>
#include <Platform/AVAudioUnit.h>
#include <Platform/Foundation.h>
#include <Platform/NSView.h>
#include <Platform/NSWindow.h>
#include <Platform/WindowSystemErrors.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

inline constexpr const char* AUUIPresenterErrorDomain = "com.quenmoor.SorvaneAUHost.AUUIPresenter";

enum AUUIPresenterErrorCode : long {
    AUUIPresenterErrorNoAudioUnit = 1,
    AUUIPresenterErrorAlreadyOpen = 2,
    AUUIPresenterErrorNoView = 3,
    // The plugin left the host while its view was being found.
    AUUIPresenterErrorUnloaded = 4,
};

// What the presenter keeps about one open window.
class AUPresenterWindowContext {
public:
    bool observingPreferredSize = false;
    std::string pluginId;
    // Tiers 1 and 3; none when the window shows a legacy view.
    NSViewControllerPtr viewController;
    // Called once, when the window is about to close.
    std::function<void()> completion;
};
using AUPresenterWindowContextPtr = std::shared_ptr<AUPresenterWindowContext>;

class AUUIPresenter : public NSWindowDelegate, public NSKeyValueObserving {
public:
    // Longest wait for the audio unit's own view controller.
    static constexpr int kTier1WaitSeconds = 5;
    // Size used when nothing better is known, and asked of legacy view factories.
    static constexpr NSSize kFallbackContentSize{480, 360};
    static constexpr unsigned long kWindowStyle =
        NSWindowStyleMaskTitled | NSWindowStyleMaskClosable | NSWindowStyleMaskResizable;
    static constexpr const char* kFallbackWindowTitle = "AudioUnit";
    static constexpr const char* kPreferredContentSizeKey = "preferredContentSize";

    // The one presenter, made on first use and never destroyed. Any thread.
    static AUUIPresenter& sharedPresenter();

    // Opens the editor of a loaded plugin and returns true once its window
    // is on the screen; `completion` runs (on the main thread) when that
    // window is about to close. On false, *outError (when given) tells why,
    // except when the chosen view could not be made at all. Caller's thread,
    // never the main thread: it waits for the main thread.
    //
    // `stillLoaded`, when given, is asked on the main thread just before the
    // window is registered: false (the plugin left the host meanwhile) opens
    // no window. Together with closeUIForPluginId, called once the plugin has
    // left, no window outlives its plugin, whenever the two meet.
    bool showUIForPluginId(const std::string& pluginId, const AUAudioUnitPtr& audioUnit,
                           const AVAudioUnitPtr& avAudioUnit, const std::optional<std::string>& displayName,
                           NSErrorPtr* outError, std::function<void()> completion,
                           std::function<bool()> stillLoaded = {});
    // Closes the plugin's window, if any, later on the main thread. Any thread; returns at once.
    void hideUIForPluginId(const std::string& pluginId);
    // Closes the plugin's window, if any, and returns once it has closed
    // (its waiting show_ui released, as by any close): for a plugin that has
    // left the host (unload, shutdown, a load that replaces it). Any thread;
    // with no window for the plugin it returns at once without touching the
    // main thread.
    void closeUIForPluginId(const std::string& pluginId);
    // Closes every window, as closeUIForPluginId does, and opens none from
    // now on: the host is stopping. Any thread.
    void endPresenting();

    // NSWindowDelegate: the close handling shared by the close button, "Done" and hide.
    void windowWillClose(const NSNotification& notification) override;
    // NSKeyValueObserving: a view controller asks for another size. Any thread.
    void observeValueForKeyPath(const std::string& keyPath, const void* object, const NSKeyValueChange& change,
                                void* context) override;

    // --- Main thread ----------------------------------------------------------
    // The controller's preferred size, else the fitting size of the view to
    // measure, else its frame size, else 480 × 360 (a size counts only when
    // both sides are above 1).
    NSSize desiredContentSizeForViewController(const NSViewControllerPtr& viewController,
                                               const NSViewPtr& fallbackView);
    // Resizes a window of the presenter to its desired content size, keeping
    // its top-left corner where it is.
    void fitWindow(const NSWindowPtr& window, bool animate);
    void addTitlebarAccessoriesToWindow(const NSWindowPtr& window);
    void addTitlebarButton(const std::string& title, const std::string& toolTip, NSButton::Action action,
                           const NSWindowPtr& window);
    void fitButtonClicked(NSButton* sender);
    void doneButtonClicked(NSButton* sender);
    // The view that a version-2 unit's Cocoa view description names, or nothing.
    NSViewPtr loadCocoaUIViewForV2Unit(AudioUnit audioUnit);

    // Runs work on the main thread and returns when it has run. Any thread.
    static void runOnMainSync(const std::function<void()>& work);

    // Number of open windows (main thread); for checks.
    size_t openWindowCount() const { return windowsByPluginId_.size(); }

private:
    AUUIPresenter();

    // The host's handling of window-system errors: logged, and a window the
    // window system no longer has is closed. Main thread.
    void windowSystemErrorOccurred(const WindowSystemError& error);
    // Closes the window registered for the plugin id, if any. Main thread.
    void closeRegisteredWindow(const std::string& pluginId, const char* why);

    // What the tiers resolved for one show.
    struct ResolvedView {
        NSViewControllerPtr viewController;
        NSViewPtr legacyView;
    };
    NSViewControllerPtr requestAudioUnitViewController(const std::string& pluginId, const AUAudioUnitPtr& audioUnit);
    enum class BuildOutcome { Built, NoWindow, Unloaded };
    BuildOutcome buildWindow(const std::string& pluginId, const std::optional<std::string>& displayName,
                             std::function<void()> completion, const ResolvedView& resolved,
                             const std::function<bool()>& stillLoaded);
    NSWindowPtr windowForPointer(const void* window) const;

    struct WindowEntry {
        NSWindowPtr window; // held strongly, keyed by identity
        AUPresenterWindowContextPtr context;
    };
    std::map<std::string, NSWindowPtr> windowsByPluginId_;
    // Plugin ids whose show has passed the already-open test and not returned yet.
    std::set<std::string> resolving_;
    std::map<const NSWindow*, WindowEntry> contextsByWindow_;

    // The plugin ids of windowsByPluginId_, readable from any thread: a
    // plugin leaving the host hops to the main thread only when it has a
    // window. Written on the main thread, together with the maps, under the
    // mutex; the still-loaded test of a show is made under it too, so it
    // comes before the engine's table lock (which nobody holds while calling
    // the presenter).
    mutable std::mutex registryMutex_;
    std::set<std::string> registeredIds_;
    std::atomic<bool> ended_{false};
};
