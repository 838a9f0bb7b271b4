// The editor presenter's steps that need no window system: the missing
// audio unit, the legacy view record (whose references the presenter must
// give back: a leak shows in the sanitizer builds), the size rules without a
// view, and a close of a window it does not know.
#include "AUUIPresenter.h"
#include "RequestReplay.h"

#include <Platform/AVAudioUnit.h>
#include <Platform/AudioTypes.h>

#include <gtest/gtest.h>

#include <future>

namespace {

const bool unitsInstalled = (RequestReplay::installTestUnits(), true);

AVAudioUnitPtr instantiateTestUnit(const char (&subtype)[5]) {
    AudioComponentDescription description{};
    description.componentType = kAudioUnitType_MusicDevice;
    description.componentSubType = fourCC(subtype);
    description.componentManufacturer = fourCC("Test");
    std::promise<AVAudioUnitPtr> made;
    AVAudioUnit::instantiateWithComponentDescription(description, kAudioComponentInstantiation_LoadInProcess,
                                                     [&made](AVAudioUnitPtr unit, NSErrorPtr) { made.set_value(unit); });
    return made.get_future().get();
}

AUUIPresenter& presenter() { return AUUIPresenter::sharedPresenter(); }

TEST(Presenter, AShowWithoutAnAudioUnitFailsWithError1) {
    NSErrorPtr error;
    bool completed = false;
    EXPECT_FALSE(presenter().showUIForPluginId("p", nullptr, nullptr, std::nullopt, &error, [&] { completed = true; }));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "com.quenmoor.SorvaneAUHost.AUUIPresenter");
    EXPECT_EQ(error->code, 1);
    EXPECT_EQ(error->localizedDescription, "AUAudioUnit is nil");
    EXPECT_FALSE(completed);
    EXPECT_FALSE(presenter().showUIForPluginId("p", nullptr, nullptr, std::nullopt, nullptr, {}));
}

TEST(Presenter, LegacyRecordsThatGiveNoViewGiveNothing) {
    ASSERT_TRUE(unitsInstalled);
    EXPECT_EQ(presenter().loadCocoaUIViewForV2Unit(nullptr), nullptr);
    // rec has no record; vlgn's bundle loads and its class is made, but it makes no views.
    for (const AVAudioUnitPtr& unit : {instantiateTestUnit("rec "), instantiateTestUnit("vlgn")}) {
        ASSERT_TRUE(unit && unit->audioUnit());
        EXPECT_EQ(presenter().loadCocoaUIViewForV2Unit(unit->audioUnit()), nullptr);
    }
}

TEST(Presenter, SizesWithoutAView) {
    auto controller = std::make_shared<NSViewController>();
    controller->setPreferredContentSize(NSMakeSize(300, 200));
    NSSize size = presenter().desiredContentSizeForViewController(controller, nullptr);
    EXPECT_EQ(size.width, 300);
    EXPECT_EQ(size.height, 200);
    size = presenter().desiredContentSizeForViewController(nullptr, nullptr);
    EXPECT_EQ(size.width, 480);
    EXPECT_EQ(size.height, 360);
    // One side not above 1: the controller's view is measured, and there is
    // none here (no display), so the fallback size.
    controller->setPreferredContentSize(NSMakeSize(1, 500));
    size = presenter().desiredContentSizeForViewController(controller, nullptr);
    EXPECT_EQ(size.width, 480);
    EXPECT_EQ(size.height, 360);
}

TEST(Presenter, ACloseOfAnUnknownWindowChangesNothing) {
    presenter().windowWillClose(NSNotification{NSWindowWillCloseNotification, nullptr});
    presenter().fitWindow(nullptr, true);
    EXPECT_EQ(presenter().openWindowCount(), 0u);
}

}  // namespace
