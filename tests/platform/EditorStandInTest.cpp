// Stand-ins behind plugin editors that work without a display: the
// observation of a view controller's preferred size, view bundles and their
// classes, the Cocoa view description of a unit, and the answer of the
// built-in instruments to a request for their view controller.
#include "PlatformTestSupport.h"
#include "TestUnits.h"

#include <Platform/CoreAudioKit.h>
#include <Platform/CoreFoundation.h>
#include <Platform/NSBundle.h>
#include <Platform/NSView.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

namespace {

// One call to an observer, with the thread it came on.
struct Notice {
    std::string keyPath;
    const void* object;
    NSKeyValueChange change;
    void* context;
    std::thread::id thread;
};

// Keeps every notice in the order received.
class RecordingObserver : public NSKeyValueObserving {
public:
    void observeValueForKeyPath(const std::string& keyPath, const void* object, const NSKeyValueChange& change,
                                void* context) override {
        notices.push_back(Notice{keyPath, object, change, context, std::this_thread::get_id()});
    }
    std::vector<Notice> notices;
};

// False when the size is absent.
bool sameSize(const std::optional<NSSize>& size, CGFloat width, CGFloat height) {
    return size && size->width == width && size->height == height;
}

// The same observer holds two observations of one key path with different contexts; both are told,
// in the order they were added; an observation of "view" is never told.
TEST(PreferredSizeObservation, EachObservationIsToldUntilItIsRemoved) {
    NSViewController controller;
    RecordingObserver first, second;
    int contextA = 0, contextB = 0;
    controller.addObserver(&first, "preferredContentSize", NSKeyValueObservingOptionNew, &contextA);
    controller.addObserver(&first, "preferredContentSize", NSKeyValueObservingOptionNew | NSKeyValueObservingOptionOld,
                           &contextB);
    controller.addObserver(&second, "view", NSKeyValueObservingOptionNew, nullptr);

    controller.setPreferredContentSize(NSMakeSize(300, 200));
    ASSERT_EQ(first.notices.size(), 2u);
    EXPECT_EQ(first.notices[0].keyPath, "preferredContentSize");
    EXPECT_EQ(first.notices[0].object, &controller);
    EXPECT_EQ(first.notices[0].context, &contextA);
    EXPECT_TRUE(sameSize(first.notices[0].change.newValue, 300, 200));
    // Only the new value was asked for here; the contextB observation asked for the old one as
    // well and sees 0 x 0.
    EXPECT_FALSE(first.notices[0].change.oldValue);
    EXPECT_EQ(first.notices[1].context, &contextB);
    EXPECT_TRUE(sameSize(first.notices[1].change.oldValue, 0, 0));
    EXPECT_TRUE(second.notices.empty()) << "only the preferred size is observable";

    // A remove takes away exactly the observation with the same three.
    controller.removeObserver(&first, "preferredContentSize", &contextB);
    // Removing a triple that is gone, or one never added, leaves the rest untouched.
    controller.removeObserver(&first, "preferredContentSize", &contextB); // not there any more: nothing
    controller.removeObserver(&second, "preferredContentSize", &contextA);
    first.notices.clear();
    controller.setPreferredContentSize(NSMakeSize(420, 260));
    ASSERT_EQ(first.notices.size(), 1u);
    EXPECT_EQ(first.notices[0].context, &contextA);

    controller.removeObserver(&first, "preferredContentSize", &contextA);
    first.notices.clear();
    controller.setPreferredContentSize(NSMakeSize(1, 1));
    EXPECT_TRUE(first.notices.empty());
    // The getter returns the latest size even with no observers left.
    EXPECT_TRUE(sameSize(controller.preferredContentSize(), 1, 1));
}

TEST(PreferredSizeObservation, NoticesComeOnTheThreadThatChangedTheSize) {
    NSViewController controller;
    RecordingObserver observer;
    controller.addObserver(&observer, "preferredContentSize", NSKeyValueObservingOptionNew, nullptr);
    std::thread::id changer;
    std::thread([&] {
        changer = std::this_thread::get_id();
        // Notices arrive synchronously on the changing thread; join makes them visible here.
        controller.setPreferredContentSize(NSMakeSize(10, 20));
    }).join();
    ASSERT_EQ(observer.notices.size(), 1u);
    EXPECT_EQ(observer.notices[0].thread, changer);
}

// An observer may remove itself while it is being told.
TEST(PreferredSizeObservation, AnObserverMayRemoveItselfWhileBeingTold) {
    // Removes itself from inside its notice; the second change must not reach it.
    struct SelfRemoving : NSKeyValueObserving {
        NSViewController* controller = nullptr;
        int notices = 0;
        void observeValueForKeyPath(const std::string& keyPath, const void*, const NSKeyValueChange&,
                                    void* context) override {
            ++notices;
            controller->removeObserver(this, keyPath, context);
        }
    } observer;
    NSViewController controller;
    observer.controller = &controller;
    controller.addObserver(&observer, "preferredContentSize", NSKeyValueObservingOptionNew, nullptr);
    controller.setPreferredContentSize(NSMakeSize(5, 5));
    controller.setPreferredContentSize(NSMakeSize(6, 6));
    EXPECT_EQ(observer.notices, 1);
}

// Releases the URL it created when it goes out of scope.
struct OwnedURL {
    explicit OwnedURL(const std::string& path) : url(CFURLCreateWithFileSystemPath(path)) {}
    ~OwnedURL() { CFRelease(url); }
    CFURLRef url;
};

// A missing path gives no bundle; a file that is not a library gives a bundle whose load fails
// with a message and which finds no classes.
TEST(ViewBundles, ClassesAreFactoriesLookedUpByName) {
    OwnedURL missing("/nonexistent/view.bundle");
    EXPECT_EQ(NSBundle::bundleWithURL(missing.url), nullptr);
    EXPECT_EQ(NSBundle::bundleWithURL(nullptr), nullptr);

    OwnedURL notALibrary("/etc/hostname");
    auto bundle = NSBundle::bundleWithURL(notALibrary.url);
    ASSERT_TRUE(bundle);
    EXPECT_FALSE(bundle->load());
    EXPECT_FALSE(bundle->loadError().empty());
    EXPECT_EQ(bundle->classNamed("SorvaneTestLegacyView"), nullptr);

    OwnedURL views(SORVANE_TEST_LEGACY_VIEW_BUNDLE);
    auto viewBundle = NSBundle::bundleWithURL(views.url);
    ASSERT_TRUE(viewBundle);
    ASSERT_TRUE(viewBundle->load()) << viewBundle->loadError();
    // A second load reports success again.
    EXPECT_TRUE(viewBundle->load()); // loading again changes nothing
    EXPECT_EQ(viewBundle->classNamed("NoSuchClass"), nullptr);
    EXPECT_EQ(viewBundle->classNamed(""), nullptr);

    // Each factory makes a new object owned here; only the view class derives from AUCocoaUIBase.
    NSClassFactory viewClass = viewBundle->classNamed("SorvaneTestLegacyView");
    NSClassFactory otherClass = viewBundle->classNamed("SorvaneTestNotAView");
    ASSERT_TRUE(viewClass && otherClass);
    std::unique_ptr<NSObject> view(viewClass()), other(otherClass());
    EXPECT_NE(dynamic_cast<AUCocoaUIBase*>(view.get()), nullptr);
    EXPECT_EQ(dynamic_cast<AUCocoaUIBase*>(other.get()), nullptr);
}

// The record is three pointers, 24 bytes here: the bundle URL, then two class names.
TEST(CocoaViewDescription, TheRecordNamesTheBundleAndItsClasses) {
    auto legacy = instantiate(describe("aumu", "vleg", "Test"));
    ASSERT_TRUE(legacy.unit);
    const AudioUnit handle = legacy.unit->audioUnit();
    uint32_t size = 0;
    bool writable = true;
    ASSERT_EQ(AudioUnitGetPropertyInfo(handle, kAudioUnitProperty_CocoaUI, kAudioUnitScope_Global, 0, &size, &writable),
              noErr);
    EXPECT_EQ(size, 24u);
    EXPECT_FALSE(writable);

    std::vector<const void*> record(size / sizeof(void*));
    // Room for two pointers only: the call fails instead of truncating.
    uint32_t tooSmall = 16;
    EXPECT_NE(AudioUnitGetProperty(handle, kAudioUnitProperty_CocoaUI, kAudioUnitScope_Global, 0, record.data(), &tooSmall),
              noErr);
    ASSERT_EQ(AudioUnitGetProperty(handle, kAudioUnitProperty_CocoaUI, kAudioUnitScope_Global, 0, record.data(), &size),
              noErr);
    ASSERT_EQ(size, 24u);
    auto url = static_cast<CFURLRef>(record[0]);
    auto first = static_cast<CFStringRef>(record[1]);
    auto second = static_cast<CFStringRef>(record[2]);
    ASSERT_TRUE(url && first && second);
    EXPECT_EQ(url->path, SORVANE_TEST_LEGACY_VIEW_BUNDLE);
    EXPECT_EQ(CFStringGetString(first), "SorvaneTestLegacyView");
    EXPECT_EQ(CFStringGetString(second), "SorvaneTestNotAView");
    // The test releases each of the three objects it got.
    CFRelease(url);
    CFRelease(first);
    CFRelease(second);

    // A unit with no view bundle has no such property.
    auto plain = instantiate(describe("aumu", "rec ", "Test"));
    ASSERT_TRUE(plain.unit);
    EXPECT_EQ(AudioUnitGetPropertyInfo(plain.unit->audioUnit(), kAudioUnitProperty_CocoaUI, kAudioUnitScope_Global, 0,
                                       &size, nullptr),
              kAudioUnitErr_InvalidProperty);
}

// The instruments answer from another thread with their panel, which asks for
// its size and builds no widget until its view is first asked for.
TEST(InstrumentEditor, TheAnswerComesFromAnotherThread) {
    // A promise carries the controller and the answering thread back; the ten-second limit makes a
    // missing answer fail the test rather than hang it.
    auto instrument = instantiate(describe("aumu", "dls ", "appl"));
    ASSERT_TRUE(instrument.unit);
    const AUAudioUnitPtr unit = instrument.unit->auAudioUnit();
    ASSERT_TRUE(unit->respondsToRequestViewController());
    std::promise<std::pair<NSViewControllerPtr, std::thread::id>> answer;
    unit->requestViewControllerWithCompletionHandler([&answer](NSViewControllerPtr controller) {
        answer.set_value({std::move(controller), std::this_thread::get_id()});
    });
    auto future = answer.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto [controller, thread] = future.get();
    EXPECT_NE(thread, std::this_thread::get_id());
    ASSERT_TRUE(controller);
    // The preferred size is known before the view is loaded.
    EXPECT_FALSE(controller->isViewLoaded());
    const NSSize preferred = controller->preferredContentSize();
    EXPECT_GT(preferred.width, 1);
    EXPECT_GT(preferred.height, 1);
}

// The base unit has no view controller and says so at once.
TEST(InstrumentEditor, TheBaseUnitAnswersNothingAtOnce) {
    // The base unit answers synchronously with null, so answered is already true after the call;
    // vold does not respond to the request at all.
    auto plain = instantiate(describe("aumu", "rec ", "Test"));
    ASSERT_TRUE(plain.unit);
    bool answered = false;
    plain.unit->auAudioUnit()->requestViewControllerWithCompletionHandler([&](NSViewControllerPtr controller) {
        answered = true;
        EXPECT_EQ(controller, nullptr);
    });
    EXPECT_TRUE(answered);
    auto old = instantiate(describe("aumu", "vold", "Test"));
    ASSERT_TRUE(old.unit);
    EXPECT_FALSE(old.unit->auAudioUnit()->respondsToRequestViewController());
}

} // namespace
