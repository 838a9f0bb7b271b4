// Editors of the test units.
#include "TestViews.h"

#include <Platform/CoreAudioKit.h>
#include <Platform/CoreFoundation.h>
#include <Platform/NSView.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <X11/Xlib.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#ifndef SORVANE_TEST_LEGACY_VIEW_BUNDLE
#error "SORVANE_TEST_LEGACY_VIEW_BUNDLE must name the legacy view bundle"
#endif

namespace {

// Tests find a test view's contents by this accessible name.
constexpr const char* kTestViewName = "Test view";

GtkWidget* named(GtkWidget* widget) {
    atk_object_set_name(gtk_widget_get_accessible(widget), kTestViewName);
    return widget;
}

// Gives contents that ask for a size through their size request only; FittingSize uses it with 300
// x 150 while its preferred content size stays 0 x 0.
GtkWidget* sizedArea(int width, int height) {
    GtkWidget* area = gtk_drawing_area_new();
    gtk_widget_set_size_request(area, width, height);
    return area;
}

// Builds its view lazily in loadView according to the kind; the preferred content size is set once
// at construction, from preferredSizeOf.
class TestViewController : public NSViewController {
public:
    TestViewController(TestViewKind kind, NSSize preferred) : kind_(kind) { setPreferredContentSize(preferred); }

protected:
    // Viewless sets no view at all, so the controller stays without one; every kind not listed,
    // such as Late and PreferredSize, falls to the default label.
    void loadView() override {
        switch (kind_) {
        case TestViewKind::FittingSize: setView(NSView::viewWithWidget(named(sizedArea(300, 150)))); break;
        case TestViewKind::FrameSize: setFrameView(NSMakeRect(0, 0, 350, 250)); break;
        case TestViewKind::NoSize: setFrameView(NSMakeRect(0, 0, 0, 0)); break;
        case TestViewKind::Growing: setView(NSView::viewWithWidget(growingContents())); break;
        case TestViewKind::WindowError: setView(NSView::viewWithWidget(windowErrorContents())); break;
        case TestViewKind::Viewless: break;
        default: setView(NSView::viewWithWidget(named(gtk_label_new("Test view")))); break;
        }
    }

private:
    // The frame view gets the accessible name only when initWithFrame returned a view, but setView
    // is called with whatever came back.
    void setFrameView(NSRect frame) {
        NSViewPtr view = NSView::initWithFrame(frame);
        if (view) named(view->widget());
        setView(view);
    }

    // The size request comes from another thread, as it may from a unit.
    GtkWidget* growingContents() {
        GtkWidget* box = named(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
        GtkWidget* grow = gtk_button_new_with_label("Grow");
        gtk_widget_set_halign(grow, GTK_ALIGN_START);
        gtk_box_pack_start(GTK_BOX(box), grow, FALSE, FALSE, 0);
        // The button holds only a weak reference, so it does not keep the controller alive; the
        // heap copy belongs to the signal connection and is deleted by the destroy callback when
        // that connection goes.
        std::weak_ptr<NSViewController> weakSelf = weak_from_this();
        g_signal_connect_data(grow, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                                  auto self = static_cast<std::weak_ptr<NSViewController>*>(data)->lock();
                                  if (!self) return;
                                  // The detached thread captures the locked pointer, so the
                                  // controller lives until setPreferredContentSize returns there.
                                  std::thread([self] { self->setPreferredContentSize(NSMakeSize(420, 260)); }).detach();
                              }),
                              new std::weak_ptr<NSViewController>(weakSelf),
                              [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<NSViewController>*>(data); },
                              GConnectFlags(0));
        return box;
    }

    // An identifier of this client's range that names no window, mapped
    // over the toolkit's own connection: the window system answers with an
    // error that nobody traps.
    static GtkWidget* windowErrorContents() {
        GtkWidget* box = named(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
        GtkWidget* bad = gtk_button_new_with_label("Bad request");
        gtk_widget_set_halign(bad, GTK_ALIGN_START);
        gtk_box_pack_start(GTK_BOX(box), bad, FALSE, FALSE, 0);
        g_signal_connect(bad, "clicked", G_CALLBACK(+[](GtkButton*, gpointer) {
                             Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
                             XMapWindow(display, XAllocID(display));
                             // Flushed at once, so the request leaves during the click rather than
                             // with some later flush.
                             XFlush(display);
                         }),
                         nullptr);
        // Gives the editor a 300 x 200 area, since the button alone would ask for little space.
        gtk_widget_set_size_request(box, 300, 200);
        return box;
    }

    TestViewKind kind_;
};

// Late shares the 640 x 420 of PreferredSize; Viewless gets 200 x 100 although it has no view; all
// other kinds get 0 x 0, which FittingSize, FrameSize and NoSize rely on.
NSSize preferredSizeOf(TestViewKind kind) {
    switch (kind) {
    case TestViewKind::Late:
    case TestViewKind::PreferredSize: return NSMakeSize(640, 420);
    case TestViewKind::Growing: return NSMakeSize(300, 200);
    case TestViewKind::Viewless: return NSMakeSize(200, 100);
    default: return NSMakeSize(0, 0);
    }
}

// Legacy lists the view class first and the non-view class second; LegacyNotAView lists only the
// non-view class.
std::vector<const char*> legacyClassNames(TestViewKind kind) {
    if (kind == TestViewKind::Legacy) return {"SorvaneTestLegacyView", "SorvaneTestNotAView"};
    return {"SorvaneTestNotAView"};
}

// One URL reference followed by one string reference per class name: for Legacy with 8-byte
// pointers, 8 + 2 * 8 = 24 bytes.
uint32_t recordSize(TestViewKind kind) {
    return uint32_t(sizeof(CFURLRef) + legacyClassNames(kind).size() * sizeof(CFStringRef));
}

} // namespace

bool answersViewRequests(TestViewKind kind) { return kind != TestViewKind::NoRequest; }

// make builds a fresh controller on each call. Platform, NoRequest, Legacy and LegacyNotAView
// answer with none on the calling thread; Never drops the handler; Nil and Late answer from a
// detached thread; the remaining kinds answer at once with a new controller.
void answerViewRequest(TestViewKind kind, AUViewControllerCompletionHandler handler) {
    const auto make = [kind] { return std::make_shared<TestViewController>(kind, preferredSizeOf(kind)); };
    switch (kind) {
    case TestViewKind::Platform:
    case TestViewKind::NoRequest:
    case TestViewKind::Legacy:
    case TestViewKind::LegacyNotAView: handler(nullptr); return;
    case TestViewKind::Never: return;
    case TestViewKind::Nil: std::thread([handler] { handler(nullptr); }).detach(); return;
    case TestViewKind::Late:
        std::thread([handler, make] {
            // The controller is built on the worker thread after the wait, not on the thread that
            // asked.
            std::this_thread::sleep_for(std::chrono::seconds(6));
            handler(make());
        }).detach();
        return;
    default: handler(make()); return;
    }
}

bool hasCocoaViewInfo(TestViewKind kind) {
    return kind == TestViewKind::Legacy || kind == TestViewKind::LegacyNotAView;
}

// Kinds without a legacy view report the property as invalid; the size is written only when a
// place for it is given.
OSStatus cocoaViewInfoSize(TestViewKind kind, uint32_t* outDataSize) {
    if (!hasCocoaViewInfo(kind)) return kAudioUnitErr_InvalidProperty;
    if (outDataSize) *outDataSize = recordSize(kind);
    return noErr;
}

OSStatus cocoaViewInfo(TestViewKind kind, void* outData, uint32_t* ioDataSize) {
    if (!hasCocoaViewInfo(kind)) return kAudioUnitErr_InvalidProperty;
    // A buffer smaller than the record is refused before anything is written.
    if (!outData || !ioDataSize || *ioDataSize < recordSize(kind)) return kAudio_ParamError;
    // The record is laid out as pointers, the bundle URL first and then the class names in
    // legacyClassNames order; memcpy copies the references themselves, and the size reported back
    // is the exact record size even when the buffer was larger.
    std::vector<const void*> record{CFURLCreateWithFileSystemPath(SORVANE_TEST_LEGACY_VIEW_BUNDLE)};
    for (const char* name : legacyClassNames(kind)) record.push_back(CFStringCreateWithCString(name));
    std::memcpy(outData, record.data(), record.size() * sizeof(void*));
    *ioDataSize = recordSize(kind);
    return noErr;
}
