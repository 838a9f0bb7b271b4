// Views, view controllers and the observation of a view controller's
// preferred size: the content of editor windows.
//
// A view wraps a GTK widget. Everything that creates, lays out or measures a
// view runs on the main thread (the thread that runs the application loop);
// a view controller may be made and handed around on any thread, and loads
// its view on the main thread when it is first asked for it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;

using CGFloat = double;

struct NSPoint {
    CGFloat x = 0, y = 0;
};
struct NSSize {
    CGFloat width = 0, height = 0;
};
// Screen rectangles: the origin is the lower-left corner and y grows upward,
// from the bottom edge of the main screen.
struct NSRect {
    NSPoint origin;
    NSSize size;
};

inline NSSize NSMakeSize(CGFloat width, CGFloat height) { return NSSize{width, height}; }
inline NSRect NSMakeRect(CGFloat x, CGFloat y, CGFloat width, CGFloat height) {
    return NSRect{NSPoint{x, y}, NSSize{width, height}};
}
// Exact comparison of origin and size.
bool NSEqualRects(const NSRect& a, const NSRect& b);

// How a view follows the size of the view (or window) that holds it.
enum NSAutoresizingMaskOptions : unsigned long {
    NSViewNotSizable = 0,
    NSViewMinXMargin = 1,
    NSViewWidthSizable = 2,
    NSViewMaxXMargin = 4,
    NSViewMinYMargin = 8,
    NSViewHeightSizable = 16,
    NSViewMaxYMargin = 32,
};

class NSWindow;

class NSView : public std::enable_shared_from_this<NSView> {
public:
    // A view of its own with this frame and no contents: its contents ask for
    // no size, so its fitting size is 0 × 0. Nothing when the window system
    // cannot be used. Main thread.
    static std::shared_ptr<NSView> initWithFrame(NSRect frame);
    // A view around a widget the caller made (its floating reference is
    // taken over, any other reference stays the caller's). The widget and
    // its children are shown. Nothing for a null widget. Main thread.
    static std::shared_ptr<NSView> viewWithWidget(GtkWidget* widget);

    virtual ~NSView();
    NSView(const NSView&) = delete;
    NSView& operator=(const NSView&) = delete;

    GtkWidget* widget() const { return widget_; }

    // The frame last set, or, once a window has laid the view out, the size
    // that layout gave it (origin 0, 0).
    NSRect frame() const { return frame_; }
    void setFrame(NSRect frame) { frame_ = frame; }
    // The size the view's contents ask for (their natural size); 0 × 0 when
    // they ask for none. Main thread.
    NSSize fittingSize() const;
    // GTK measures on demand; kept so that callers can say when they need
    // an up-to-date layout.
    void layoutSubtreeIfNeeded();
    // Width and height sizable make the view take all the room its window gives.
    void setAutoresizingMask(unsigned long mask);
    unsigned long autoresizingMask() const { return autoresizingMask_; }
    // The window the view is shown in, or null. Main thread.
    NSWindow* window() const;

protected:
    // Takes over the floating reference of `widget` (or adds one) and shows it.
    explicit NSView(GtkWidget* widget);
    // Lets the view follow the size its window's layout gives it.
    static std::shared_ptr<NSView> track(std::shared_ptr<NSView> view);

private:
    GtkWidget* widget_ = nullptr;
    NSRect frame_{};
    unsigned long autoresizingMask_ = NSViewNotSizable;
    unsigned long allocateHandler_ = 0;
};
using NSViewPtr = std::shared_ptr<NSView>;

// Key-value observing, as far as this platform offers it: the preferred
// content size of view controllers (key "preferredContentSize").
enum NSKeyValueObservingOptions : unsigned long {
    NSKeyValueObservingOptionNew = 1,
    NSKeyValueObservingOptionOld = 2,
};
struct NSKeyValueChange {
    std::optional<NSSize> newValue; // with NSKeyValueObservingOptionNew
    std::optional<NSSize> oldValue; // with NSKeyValueObservingOptionOld
};
class NSKeyValueObserving {
public:
    virtual ~NSKeyValueObserving();
    // Called on the thread that changed the value; `context` is the one given
    // when the observation was added.
    virtual void observeValueForKeyPath(const std::string& keyPath, const void* object, const NSKeyValueChange& change,
                                        void* context) = 0;
};

class NSViewController : public std::enable_shared_from_this<NSViewController> {
public:
    NSViewController();
    virtual ~NSViewController();
    NSViewController(const NSViewController&) = delete;
    NSViewController& operator=(const NSViewController&) = delete;

    // The controller's view, loaded on the first call (loadView, then
    // viewDidLoad when a view resulted). Nothing when the controller has no
    // view. Main thread.
    NSViewPtr view();
    bool isViewLoaded() const;
    void setView(NSViewPtr view);

    // The size the controller would like its view to have; 0 × 0 when it
    // names none. Any thread.
    NSSize preferredContentSize() const;
    // Any thread. Every observer of "preferredContentSize" is told, on this
    // thread, after the value has changed.
    void setPreferredContentSize(NSSize size);

    // An observation is one (observer, key path, context) triple; each add is
    // undone by one remove with the same three. Observing any key but
    // "preferredContentSize" is accepted and never notified. Removing an
    // observation that is not there does nothing.
    void addObserver(NSKeyValueObserving* observer, const std::string& keyPath, unsigned long options, void* context);
    void removeObserver(NSKeyValueObserving* observer, const std::string& keyPath, void* context);

protected:
    // Makes the view (setView). The base controller has no view to load.
    virtual void loadView();
    // Called once, after loadView made a view.
    virtual void viewDidLoad();

private:
    struct Observation {
        NSKeyValueObserving* observer;
        std::string keyPath;
        unsigned long options;
        void* context;
    };

    bool viewLoadAttempted_ = false;
    NSViewPtr view_;
    mutable std::mutex mutex_; // preferred size and observations
    NSSize preferredContentSize_{};
    std::vector<Observation> observations_;
};
using NSViewControllerPtr = std::shared_ptr<NSViewController>;
