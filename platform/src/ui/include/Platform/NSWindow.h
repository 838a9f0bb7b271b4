// Windows, their title-bar accessories and buttons.
//
// A window is a GTK toplevel whose title bar is a header bar drawn by the
// window itself: the title in the middle, the window buttons the style asks
// for at its end, and accessories beside them. Every call runs on the main
// thread (the one that runs the application loop).
//
// Frames are given as on the platform: in screen points, origin at the
// lower-left corner of the window, y growing upward from the bottom edge of
// the main screen. The frame holds the title bar; the content rectangle is
// the part below it.
#pragma once

#include <Platform/NSView.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

enum NSWindowStyleMask : unsigned long {
    NSWindowStyleMaskBorderless = 0,
    NSWindowStyleMaskTitled = 1,
    NSWindowStyleMaskClosable = 2,
    NSWindowStyleMaskMiniaturizable = 4,
    NSWindowStyleMaskResizable = 8,
};

enum NSBackingStoreType : unsigned long {
    NSBackingStoreRetained = 0,
    NSBackingStoreNonretained = 1,
    NSBackingStoreBuffered = 2,
};

inline constexpr const char* NSWindowWillCloseNotification = "NSWindowWillCloseNotification";

struct NSNotification {
    std::string name;
    NSWindow* object = nullptr;
};

class NSWindowDelegate {
public:
    virtual ~NSWindowDelegate();
    // The window is about to close (close, the close button). Main thread.
    virtual void windowWillClose(const NSNotification& notification);
};

enum NSLayoutAttribute : long {
    NSLayoutAttributeLeft = 1,
    NSLayoutAttributeRight = 2,
    NSLayoutAttributeBottom = 4,
};

enum NSBezelStyle : unsigned long {
    NSBezelStyleRounded = 1,
};

enum NSControlSize : unsigned long {
    NSControlSizeRegular = 0,
    NSControlSizeSmall = 1,
    NSControlSizeMini = 2,
};

struct NSFont {
    CGFloat pointSize = 13;
    static NSFont systemFontOfSize(CGFloat size) { return NSFont{size}; }
    static CGFloat systemFontSize() { return 13; }
    static CGFloat smallSystemFontSize() { return 11; }
};

// A push button. Its action runs on the main thread when a person clicks it
// (or performClick is called), with the button as sender.
class NSButton : public NSView {
public:
    using Action = std::function<void(NSButton* sender)>;

    // Nothing when the window system cannot be used.
    static std::shared_ptr<NSButton> buttonWithTitle(const std::string& title, Action action);
    ~NSButton() override;

    std::string title() const;
    void setBezelStyle(NSBezelStyle style) { bezelStyle_ = style; }
    NSBezelStyle bezelStyle() const { return bezelStyle_; }
    void setControlSize(NSControlSize size);
    NSControlSize controlSize() const { return controlSize_; }
    void setFont(const NSFont& font);
    void setToolTip(const std::string& toolTip);
    std::string toolTip() const;
    // Buttons here always take the size of their title.
    void sizeToFit();
    void performClick();

private:
    explicit NSButton(GtkWidget* widget, Action action);
    static void onClicked(GtkWidget* widget, void* data);
    void applyStyle();

    Action action_;
    NSBezelStyle bezelStyle_ = NSBezelStyleRounded;
    NSControlSize controlSize_ = NSControlSizeRegular;
    std::optional<NSFont> font_;
    void* styleProvider_ = nullptr; // GtkCssProvider for size and font
};
using NSButtonPtr = std::shared_ptr<NSButton>;

// A view placed in a window's title bar: right accessories sit at the end of
// the title bar in the order they were added (the first added leftmost),
// before the window buttons; left accessories at its start. Other layout
// attributes are placed like right ones.
class NSTitlebarAccessoryViewController : public NSViewController {
public:
    void setLayoutAttribute(NSLayoutAttribute attribute) { layoutAttribute_ = attribute; }
    NSLayoutAttribute layoutAttribute() const { return layoutAttribute_; }

private:
    NSLayoutAttribute layoutAttribute_ = NSLayoutAttributeBottom;
};
using NSTitlebarAccessoryViewControllerPtr = std::shared_ptr<NSTitlebarAccessoryViewController>;

class NSWindow : public std::enable_shared_from_this<NSWindow> {
public:
    // A hidden window whose content has the given size and origin. Titled
    // windows get a title bar; closable ones a close button; resizable ones
    // can be resized (and maximised); miniaturizable ones a minimise button.
    // The backing store and deferral are accepted as given (windows here
    // are always buffered). Nothing when the window system cannot be used.
    static std::shared_ptr<NSWindow> initWithContentRect(NSRect contentRect, unsigned long styleMask,
                                                         NSBackingStoreType backing, bool defer);
    ~NSWindow();
    NSWindow(const NSWindow&) = delete;
    NSWindow& operator=(const NSWindow&) = delete;

    unsigned long styleMask() const { return styleMask_; }
    void setTitle(const std::string& title);
    std::string title() const;
    // A window released when closed has its window-system resources torn
    // down by close; otherwise they stay until the last reference goes.
    void setReleasedWhenClosed(bool released) { releasedWhenClosed_ = released; }
    bool isReleasedWhenClosed() const { return releasedWhenClosed_; }
    // The delegate is not owned.
    void setDelegate(NSWindowDelegate* delegate) { delegate_ = delegate; }
    NSWindowDelegate* delegate() const { return delegate_; }

    // Shows the controller's view as content (loading it); null removes the content.
    void setContentViewController(NSViewControllerPtr controller);
    NSViewControllerPtr contentViewController() const { return contentViewController_; }
    // Shows a view as content, without a controller; null removes the content.
    void setContentView(NSViewPtr view);
    NSViewPtr contentView() const { return contentView_; }

    NSRect frame() const { return frame_; }
    // The frame of a window of this style whose content has this rectangle.
    NSRect frameRectForContentRect(NSRect contentRect) const;
    NSRect contentRectForFrameRect(NSRect frameRect) const;
    // Moves and resizes the window; with animate, in small steps over a
    // fifth of a second (frame() gives the new frame at once). A content
    // smaller than its widgets need grows to that size, keeping the top edge.
    void setFrame(NSRect frame, bool display, bool animate);
    // Centres the window on the main screen.
    void center();
    void makeKeyAndOrderFront();
    bool isVisible() const;
    // Tells the delegate (windowWillClose) and takes the window off the
    // screen; a closed window stays closed. The close button does the same,
    // and so does the window system when another program destroys the window.
    void close();
    // Whether the window system no longer has the window it once showed
    // (another program destroyed it). False for a window never shown.
    bool isGoneFromWindowSystem() const;
    void addTitlebarAccessoryViewController(NSTitlebarAccessoryViewControllerPtr accessory);
    const std::vector<NSTitlebarAccessoryViewControllerPtr>& titlebarAccessoryViewControllers() const {
        return accessories_;
    }

    // The window that shows `widget`, or null.
    static NSWindow* windowOfWidget(GtkWidget* widget);

private:
    // Where the window system has a window: its top-left corner (y growing
    // downward from the top of the screen) and the size of its content.
    struct Geometry {
        int x = 0, y = 0, width = 0, height = 0;
        bool operator==(const Geometry&) const = default;
    };
    struct Animation;

    NSWindow(GtkWidget* window, GtkWidget* titlebar, unsigned long styleMask);
    void replaceContent(GtkWidget* widget);
    CGFloat titlebarHeight() const;
    NSRect constrainedFrame(NSRect frame) const;
    Geometry geometryOf(const NSRect& frame) const;
    NSRect frameOf(const Geometry& geometry) const;
    void applyFrame(const NSRect& frame);
    void request(const Geometry& geometry);
    void noteConfigured();
    void stopAnimation();
    void destroyWidgets();
    static int onDeleteEvent(GtkWidget* widget, void* event, void* self);
    static int onConfigureEvent(GtkWidget* widget, void* event, void* self);
    static int onDestroyEvent(GtkWidget* widget, void* event, void* self);

    GtkWidget* window_ = nullptr;
    GtkWidget* titlebar_ = nullptr;
    GtkWidget* rightAccessories_ = nullptr;
    unsigned long styleMask_;
    bool releasedWhenClosed_ = true;
    bool closed_ = false;
    NSWindowDelegate* delegate_ = nullptr;
    NSViewControllerPtr contentViewController_;
    NSViewPtr contentView_;
    std::vector<NSTitlebarAccessoryViewControllerPtr> accessories_;
    NSRect frame_{};
    // The geometry last asked of the window system, and until when reports
    // that differ from it are taken for steps on the way there.
    Geometry requested_;
    int64_t requestPendingUntil_ = 0;
    std::unique_ptr<Animation> animation_;
};
using NSWindowPtr = std::shared_ptr<NSWindow>;
