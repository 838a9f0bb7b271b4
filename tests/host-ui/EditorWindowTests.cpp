// Plugin editor windows on a real X server, driven through the real host
// binary: show_ui waits until its window closes, by hide_ui from another
// connection, by "Done" or by the close button; the tiers are tried in order;
// windows take the size the plugin asks for and follow its changes.
#include "Accessibility.h"
#include "DesktopSession.h"
#include "EditorHostTest.h"
#include "HostProcess.h"
#include "LogLines.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <sstream>
#include <thread>

using hosttest::HostClient;
using hosttest::HostProcess;
using hosttest::TempDir;
using nlohmann::json;

namespace uitest {
namespace {

const json kOk = hosttest::okReply();

std::string windowOpenLine(const std::string& pluginId) { return "show: window open pluginId=" + pluginId; }

// Lines of the log that name this plugin id, in order.
std::vector<std::string> linesFor(const HostProcess& host, const std::string& pluginId) {
    std::vector<std::string> lines;
    for (const auto& line : host.logLines()) {
        if (line.find("pluginId=" + pluginId) != std::string::npos || line.find("id=" + pluginId) != std::string::npos)
            lines.push_back(line);
    }
    return lines;
}

bool anyLineHas(const std::vector<std::string>& lines, const std::string& fragment) {
    for (const auto& line : lines)
        if (line.find(fragment) != std::string::npos) return true;
    return false;
}

// Reads again every 50 ms, within the tests' wait limit, until what was read
// is there and `wanted` holds for it; the last reading.
template <class Read, class Wanted>
auto readUntil(Read read, Wanted wanted) -> decltype(read()) {
    decltype(read()) value;
    hosttest::waitUntil([&] {
        value = read();
        return value && wanted(*value);
    });
    return value;
}

bool sameSize(const ScreenRect& rect, int width, int height) { return rect.width == width && rect.height == height; }

// Clicks a slider with the pointer at `fraction` of its width and waits until
// its value has left `from`; the new value.
std::optional<double> clickSlider(const Accessible& slider, double fraction, double from) {
    const auto where = slider.extents();
    if (!where || !clickAt(where->x + int(where->width * fraction), where->centerY())) return std::nullopt;
    return readUntil([&] { return slider.currentValue(); }, [from](double value) { return std::fabs(value - from) > 1e-6; });
}

// The host with the desktop's environment and the test units installed.
class EditorWindows : public EditorHostTest {
protected:
    void SetUp() override { startHost(DesktopSession::shared().hostEnvironment()); }
};

TEST_F(EditorWindows, TheWindowServerIsAvailable) {
    EXPECT_EQ(control_->request({{"cmd", "window_server"}}), (json{{"status", "ok"}, {"available", true}}));
    EXPECT_TRUE(host_->waitForLog("[AU-UI-DIAG][control] window_server query -> available=YES"));
}

TEST_F(EditorWindows, AShowNeedsAnIdAndALoadedPlugin) {
    EXPECT_EQ(control_->request({{"cmd", "show_ui"}}), hosttest::errorReply("Missing 'id'"));
    EXPECT_TRUE(host_->waitForLog("[AU-UI-DIAG][control] show_ui RECEIVED id=(null)"));
    EXPECT_EQ(control_->request({{"cmd", "show_ui"}, {"id", 7}}), hosttest::errorReply("Missing 'id'"));
    EXPECT_EQ(control_->request({{"cmd", "show_ui"}, {"id", "ghost"}}), hosttest::errorReply("Plugin not loaded"));
    EXPECT_TRUE(host_->waitForLog("[AU-UI-DIAG][control] show_ui plugin NOT loaded id=ghost"));
    EXPECT_EQ(hide("ghost"), kOk);
    EXPECT_TRUE(host_->waitForLog("[AU-UI-DIAG][presenter] hide: NO window registered for pluginId=ghost -> no-op"));
}

// One window per plugin: a second show is refused at once while the first
// waits; hide_ui from another connection releases the first; after that a
// new show opens a new window.
TEST_F(EditorWindows, HideFromAnotherConnectionReleasesTheWaitingShow) {
    load("aumu/dls /appl", "piano");
    auto shower = openEditor("piano");
    ASSERT_TRUE(shower);

    auto frame = AccessibilityTree::find(pid(), "DLSMusicDevice", Role::Frame);
    ASSERT_TRUE(frame) << "no window titled DLSMusicDevice";
    auto done = AccessibilityTree::find(pid(), "Done", Role::PushButton);
    auto fit = AccessibilityTree::find(pid(), "Fit", Role::PushButton);
    ASSERT_TRUE(done && fit);
    EXPECT_EQ(done->description(), "Finish configuring and capture with these settings");
    EXPECT_EQ(fit->description(), "Resize the window to the size the plugin expects");
    EXPECT_TRUE(AccessibilityTree::find(pid(), "Program"));

    // The new window is raised and has the keyboard focus.
    std::string focused, titled;
    ASSERT_EQ(runProgram({"xdotool", "getwindowfocus"}, &focused), 0);
    ASSERT_EQ(runProgram({"xdotool", "search", "--name", "^DLSMusicDevice$"}, &titled), 0);
    EXPECT_NE(titled.find(focused), std::string::npos) << "focus on " << focused << ", window " << titled;

    EXPECT_EQ(control_->request({{"cmd", "show_ui"}, {"id", "piano"}}),
              hosttest::errorReply("A UI window is already open for this plugin"));
    EXPECT_EQ(host_->countLog("show_ui close semaphore SIGNALLED"), 0u);

    closeEditor("piano", *shower);
    EXPECT_TRUE(AccessibilityTree::waitUntilGone(pid(), "DLSMusicDevice", Role::Frame));
    // The reply can overtake the log line written just before it.
    ASSERT_TRUE(host_->waitForLog("show_ui close semaphore SIGNALLED -> returning ok id=piano"));
    EXPECT_TRUE(appearInOrder(linesFor(*host_, "piano"),
                              {"[control] hide_ui RECEIVED on control socket id=piano",
                               "[presenter] hide: ENTRY (dispatching to main queue) pluginId=piano",
                               "[presenter] hide: running on main queue pluginId=piano",
                               "[presenter] hide: window FOUND window=0x",
                               "[presenter] windowWillClose: FIRED window=0x",
                               "[presenter] windowWillClose: signalling show_ui completion (close semaphore) pluginId=piano",
                               "[presenter] windowWillClose: completion returned pluginId=piano",
                               "[presenter] hide: [window close] returned pluginId=piano"}))
        << host_->logText();
    EXPECT_TRUE(appearInOrder(linesFor(*host_, "piano"),
                              {"[presenter] windowWillClose: signalling show_ui completion (close semaphore) pluginId=piano",
                               "[control] show_ui close semaphore SIGNALLED -> returning ok id=piano"}));
    EXPECT_EQ(host_->countLog("(context present)"), 1u);

    // The connection that waited is free again, and the plugin id too.
    ASSERT_TRUE(shower->send(json{{"cmd", "show_ui"}, {"id", "piano"}}.dump() + "\n"));
    ASSERT_TRUE(host_->waitForLog(windowOpenLine("piano"), 2));
    closeEditor("piano", *shower);
}

// "Done" and the window's close button, each clicked with the pointer, end
// in the same close handling as hide_ui.
class EditorWindowButtons : public EditorWindows, public ::testing::WithParamInterface<const char*> {};

TEST_P(EditorWindowButtons, AClickReleasesTheWaitingShow) {
    const std::string button = GetParam();
    load("aumu/rec /Test", "rec");
    auto shower = openEditor("rec");
    ASSERT_TRUE(shower);
    auto target = AccessibilityTree::find(pid(), button, Role::PushButton);
    ASSERT_TRUE(target);
    ASSERT_TRUE(target->click());
    EXPECT_EQ(shower->readReply(), kOk);
    EXPECT_TRUE(AccessibilityTree::waitUntilGone(pid(), "RecordingUnit", Role::Frame));
    ASSERT_TRUE(host_->waitForLog("show_ui close semaphore SIGNALLED -> returning ok id=rec"));
    const auto lines = linesFor(*host_, "rec");
    EXPECT_TRUE(appearInOrder(lines, {"[presenter] windowWillClose: FIRED window=0x",
                                      "[presenter] windowWillClose: signalling show_ui completion (close semaphore) pluginId=rec",
                                      "[presenter] windowWillClose: completion returned pluginId=rec"}))
        << joined(lines);
    EXPECT_TRUE(appearInOrder(lines, {"[presenter] windowWillClose: signalling show_ui completion",
                                      "[control] show_ui close semaphore SIGNALLED -> returning ok id=rec"}));
    EXPECT_FALSE(anyLineHas(lines, "hide_ui")) << joined(lines);
}

INSTANTIATE_TEST_SUITE_P(DoneAndClose, EditorWindowButtons, ::testing::Values("Done", "Close"));

TEST_F(EditorWindows, AnEmptyDisplayNameGivesTheFallbackTitle) {
    load("aumu/anon/Test", ""); // no unit name, no component name, and an empty plugin id
    auto shower = openEditor("");
    ASSERT_TRUE(shower);
    EXPECT_TRUE(AccessibilityTree::find(pid(), "AudioUnit", Role::Frame));
    closeEditor("", *shower);
}

struct SizeCase {
    const char* plugin;
    const char* content; // accessible name of the window's content
    int width, height;
};

// The preferred size when it is usable, else the fitting size, else the
// frame size, else 480 x 360; a legacy view is asked for at 480 x 360.
TEST_F(EditorWindows, TheWindowTakesTheSizeThePluginAsksFor) {
    const SizeCase cases[] = {
        {"aumu/vpre/Test", "Test view", 640, 420},   {"aumu/vfit/Test", "Test view", 300, 150},
        {"aumu/vfrm/Test", "Test view", 350, 250},   {"aumu/vnsz/Test", "Test view", 480, 360},
        {"aumu/vleg/Test", "Legacy view", 480, 360},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.plugin);
        const std::string id = std::string("size-") + c.plugin;
        load(c.plugin, id);
        auto shower = openEditor(id);
        ASSERT_TRUE(shower);
        auto content = AccessibilityTree::find(pid(), c.content);
        ASSERT_TRUE(content);
        const auto where = content->extents();
        ASSERT_TRUE(where);
        EXPECT_EQ(where->width, c.width);
        EXPECT_EQ(where->height, c.height);
        EXPECT_NEAR(where->centerX(), kScreenWidth / 2, 1) << "not centred";
        closeEditor(id, *shower);
        EXPECT_TRUE(AccessibilityTree::waitUntilGone(pid(), c.content));
    }
}

struct TierCase {
    const char* plugin;
    std::vector<std::string> inOrder;
    std::vector<std::string> absent;
    const char* content; // what the window shows; null when no window opens
};

TEST_F(EditorWindows, TheTiersAreTriedInOrder) {
    const std::string tier1Started = "Tier-1 view-controller resolution STARTED (requestViewControllerWithCompletionHandler)";
    const std::string tier1Nil = "Tier-1 resolution complete viewController=(null)";
    const std::string tier2Started = "Tier-2 legacy CocoaUI resolution STARTED";
    const std::string tier2Nil = "Tier-2 resolution complete cocoaView=(null)";
    const std::string tier3Started = "Tier-3 generic parameter-view resolution STARTED";
    const std::string tier3Made = "Tier-3 generic view-controller created generic=<AUGenericViewController: 0x";
    const std::string building = "show: view resolved, building window on main thread";
    const TierCase cases[] = {
        {"aumu/vnil/Test", {tier1Started, "Tier-1 completion FIRED after 0.", tier1Nil, tier2Started, tier2Nil,
                            tier3Started, tier3Made, building}, {}, "Parameters"},
        {"aumu/vold/Test", {"Tier-1 unavailable (AU does not respond to requestViewControllerWithCompletionHandler)",
                            tier2Started, tier2Nil, tier3Started, tier3Made}, {tier1Started}, "Parameters"},
        {"aumu/vleg/Test", {tier1Nil, tier2Started, "Tier-2 resolution complete cocoaView=<NSView: 0x", building},
         {tier3Started}, "Legacy view"},
        {"aumu/vlgn/Test", {tier2Started, tier2Nil, tier3Started, tier3Made}, {}, "Parameters"},
        {"aumu/vnoh/Test", {tier1Nil, tier3Started, tier3Made}, {tier2Started}, "Parameters"},
        // The generic editor of units with odd parameters: none at all, and NaN or infinite values.
        {"aumu/nopa/Test", {tier3Made}, {}, "This audio unit has no parameters."},
        {"aumu/nanv/Test", {tier3Made}, {}, "infinity"},
        {"aumu/vpre/Test", {"Tier-1 resolution complete viewController=<(anonymous namespace)::TestViewController: 0x",
                            building}, {tier2Started, tier3Started}, "Test view"},
        {"aumu/vnov/Test", {building, "show: resolved view is nil at window-build time -> aborting",
                            "[control] show_ui presenter returned opened=NO id=tier-aumu/vnov/Test error=(null)"},
         {"NSWindow CREATED"}, nullptr},
    };
    for (const TierCase& c : cases) {
        SCOPED_TRACE(c.plugin);
        const std::string id = std::string("tier-") + c.plugin;
        load(c.plugin, id);
        if (!c.content) {
            EXPECT_EQ(control_->request({{"cmd", "show_ui"}, {"id", id}}),
                      hosttest::errorReply("Could not present plugin UI"));
            ASSERT_TRUE(host_->waitForLog("show_ui presenter returned opened=NO id=" + id));
        } else {
            auto shower = openEditor(id);
            ASSERT_TRUE(shower);
            EXPECT_TRUE(AccessibilityTree::find(pid(), c.content));
            closeEditor(id, *shower);
            EXPECT_TRUE(AccessibilityTree::waitUntilGone(pid(), c.content));
            ASSERT_TRUE(host_->waitForLog("show_ui close semaphore SIGNALLED -> returning ok id=" + id));
        }
        const auto lines = linesFor(*host_, id);
        EXPECT_TRUE(appearInOrder(lines, c.inOrder)) << joined(lines);
        for (const auto& fragment : c.absent) EXPECT_FALSE(anyLineHas(lines, fragment)) << fragment;
    }
}

// One unit never answers, the other answers after the wait has ended: both
// time out after five seconds and get the generic editor, and the late
// answer is dropped instead of reaching the window. (Both run at once.)
TEST_F(EditorWindows, AViewControllerThatNeverComesOrComesLateIsWaitedForFiveSeconds) {
    load("aumu/vnvr/Test", "silent");
    load("aumu/vlat/Test", "late");
    auto silent = connect();
    auto late = connect();
    ASSERT_TRUE(silent && late);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(silent->send(json{{"cmd", "show_ui"}, {"id", "silent"}}.dump() + "\n"));
    ASSERT_TRUE(late->send(json{{"cmd", "show_ui"}, {"id", "late"}}.dump() + "\n"));
    // A second show while the first still waits for the view controller is
    // refused like one while the window is open: one window per plugin id.
    ASSERT_TRUE(host_->waitForLog("Tier-1 view-controller resolution STARTED (requestViewControllerWithCompletionHandler) "
                                  "pluginId=silent"));
    EXPECT_EQ(control_->request({{"cmd", "show_ui"}, {"id", "silent"}}),
              hosttest::errorReply("A UI window is already open for this plugin"));
    for (const char* id : {"silent", "late"}) {
        const std::string timedOut = std::string("show: Tier-1 completion DID NOT FIRE within 5.0s (TIMED OUT) pluginId=") +
                                     id + " \u2014 AU view likely cannot be created headless";
        ASSERT_TRUE(host_->waitForLog(timedOut)) << host_->logText();
        ASSERT_TRUE(host_->waitForLog(windowOpenLine(id)));
        EXPECT_TRUE(appearInOrder(linesFor(*host_, id), {timedOut, "Tier-2 legacy CocoaUI resolution STARTED",
                                                         "Tier-3 generic view-controller created"}));
    }
    // The refusal came while the first show was still waiting.
    EXPECT_TRUE(appearInOrder(linesFor(*host_, "silent"),
                              {"show: a window is ALREADY open -> returning NO pluginId=silent",
                               "show: Tier-1 completion DID NOT FIRE within 5.0s (TIMED OUT) pluginId=silent"}));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    ASSERT_TRUE(host_->waitForLog("show: Tier-1 completion arrived after the wait ended -> view controller dropped vc=<"));
    EXPECT_TRUE(host_->waitForLog("show: Tier-1 completion FIRED after 6."));
    // The late controller's view never shows: the window keeps the generic editor.
    EXPECT_FALSE(AccessibilityTree::exists(pid(), "Test view"));
    EXPECT_TRUE(AccessibilityTree::exists(pid(), "LateViewUnit", Role::Frame));
    for (const char* id : {"silent", "late"}) EXPECT_EQ(hide(id), kOk);
    EXPECT_EQ(silent->readReply(), kOk);
    EXPECT_EQ(late->readReply(), kOk);
}

// The unit asks for a larger size from another thread while its window is
// open: the window follows, its top and left edges staying where they were.
// A window a person has resized goes back to the asked size with "Fit".
TEST_F(EditorWindows, APreferredSizeChangeResizesTheWindowKeepingItsTopLeft) {
    load("aumu/vgrw/Test", "grow");
    auto shower = openEditor("grow");
    ASSERT_TRUE(shower);
    auto content = AccessibilityTree::find(pid(), "Test view");
    ASSERT_TRUE(content);
    const auto before = content->extents();
    ASSERT_TRUE(before);
    EXPECT_TRUE(sameSize(*before, 300, 200));

    auto grow = AccessibilityTree::find(pid(), "Grow", Role::PushButton);
    ASSERT_TRUE(grow && grow->click());
    const auto after = readUntil([&] { return content->extents(); },
                                 [](const ScreenRect& rect) { return sameSize(rect, 420, 260); });
    ASSERT_TRUE(after && sameSize(*after, 420, 260)) << "content stayed " << (after ? after->width : 0) << "x"
                                                     << (after ? after->height : 0);
    EXPECT_EQ(after->x, before->x);
    EXPECT_EQ(after->y, before->y);

    std::string window;
    ASSERT_EQ(runProgram({"xdotool", "search", "--name", "^GrowingViewUnit$"}, &window), 0);
    window = window.substr(0, window.find('\n'));
    ASSERT_EQ(runProgram({"xdotool", "windowsize", "--sync", window, "700", "500"}), 0);
    const auto resized =
        readUntil([&] { return content->extents(); }, [](const ScreenRect& rect) { return rect.width > 420; });
    ASSERT_TRUE(resized && resized->width > 420);

    auto fit = AccessibilityTree::find(pid(), "Fit", Role::PushButton);
    ASSERT_TRUE(fit && fit->click());
    const auto fitted = readUntil([&] { return content->extents(); },
                                  [](const ScreenRect& rect) { return sameSize(rect, 420, 260); });
    ASSERT_TRUE(fitted && sameSize(*fitted, 420, 260));
    EXPECT_EQ(fitted->x, resized->x);
    EXPECT_EQ(fitted->y, resized->y);

    closeEditor("grow", *shower);
}

// A slider moved with the pointer sets the parameter: get_parameters reports
// it, and the next editor of the same instance starts from it.
TEST_F(EditorWindows, MovingASliderOfTheGenericEditorSetsTheParameter) {
    load("aumu/rec /Test", "rec");
    auto shower = openEditor("rec");
    ASSERT_TRUE(shower);
    auto level = AccessibilityTree::find(pid(), "Level", Role::Slider);
    ASSERT_TRUE(level);
    EXPECT_EQ(level->currentValue(), 0.5);
    const auto moved = clickSlider(*level, 0.9, 0.5);
    ASSERT_TRUE(moved && *moved > 0.6 && *moved <= 1.0) << (moved ? *moved : -1);
    EXPECT_NEAR(parameterValue("rec", "0"), *moved, 1e-6);
    EXPECT_EQ(parameterValue("rec", "1"), 0.0) << "the other slider was not touched";
    closeEditor("rec", *shower);
    ASSERT_TRUE(AccessibilityTree::waitUntilGone(pid(), "Level", Role::Slider));

    shower = openEditor("rec", 2);
    ASSERT_TRUE(shower);
    auto again = AccessibilityTree::find(pid(), "Level", Role::Slider);
    ASSERT_TRUE(again);
    const auto value = again->currentValue();
    ASSERT_TRUE(value);
    EXPECT_NEAR(*value, *moved, 1e-6);
    closeEditor("rec", *shower);
}

// The instrument's own panel: a patch chosen in its program list and a
// slider moved with the pointer are what the next panel of the instance shows.
TEST_F(EditorWindows, TheInstrumentPanelSetsProgramAndParameters) {
    load("aumu/dls /appl", "piano");
    auto shower = openEditor("piano");
    ASSERT_TRUE(shower);
    auto piano = AccessibilityTree::find(pid(), "Piano", Role::ListItem);
    auto strings = AccessibilityTree::find(pid(), "Strings", Role::ListItem);
    auto volume = AccessibilityTree::find(pid(), "Volume", Role::Slider);
    ASSERT_TRUE(piano && strings && volume);
    EXPECT_TRUE(piano->isSelected());
    EXPECT_EQ(volume->currentValue(), 0.0);
    ASSERT_TRUE(strings->click());
    const auto quieter = clickSlider(*volume, 0.1, 0.0);
    ASSERT_TRUE(quieter && *quieter < -20) << (quieter ? *quieter : 0);
    EXPECT_NEAR(parameterValue("piano", "0"), *quieter, 1e-3);
    EXPECT_TRUE(strings->isSelected());
    closeEditor("piano", *shower);
    ASSERT_TRUE(AccessibilityTree::waitUntilGone(pid(), "Volume", Role::Slider));

    shower = openEditor("piano", 2);
    ASSERT_TRUE(shower);
    auto stringsAgain = AccessibilityTree::find(pid(), "Strings", Role::ListItem);
    auto volumeAgain = AccessibilityTree::find(pid(), "Volume", Role::Slider);
    ASSERT_TRUE(stringsAgain && volumeAgain);
    EXPECT_TRUE(stringsAgain->isSelected());
    const auto value = volumeAgain->currentValue();
    ASSERT_TRUE(value);
    EXPECT_NEAR(*value, *quieter, 1e-3);
    closeEditor("piano", *shower);
}

// The process still stops; the window closes first, so the waiting
// connection gets its reply, as for any close, before the host goes.
TEST_F(EditorWindows, ShutdownWhileAShowWaits) {
    load("aumu/dls /appl", "piano");
    auto shower = openEditor("piano");
    ASSERT_TRUE(shower);
    EXPECT_EQ(control_->request({{"cmd", "shutdown"}}), kOk);
    EXPECT_EQ(host_->waitForExit(), 0);
    EXPECT_EQ(shower->readReply(), kOk);
    EXPECT_TRUE(shower->waitForClose());
}

// Windows and their views go with each close: a hundred shows and hides in a
// row leave as many windows of the host as one did, and no growing memory.
TEST_F(EditorWindows, AHundredOpenAndCloseCyclesLeaveNothingBehind) {
    load("aumu/dls /appl", "piano");
    auto shower = connect();
    ASSERT_TRUE(shower);
    constexpr int kCycles = 100, kWarmUp = 20;
    std::string windowsAfterWarmUp;
    long residentAfterWarmUp = 0;
    for (int cycle = 1; cycle <= kCycles; ++cycle) {
        ASSERT_TRUE(shower->send(json{{"cmd", "show_ui"}, {"id", "piano"}}.dump() + "\n"));
        ASSERT_TRUE(host_->waitForLog(windowOpenLine("piano"), size_t(cycle))) << "cycle " << cycle;
        ASSERT_EQ(hide("piano"), kOk);
        ASSERT_EQ(shower->readReply(), kOk) << "cycle " << cycle;
        if (cycle == kWarmUp) {
            windowsAfterWarmUp = windowsOf(pid());
            residentAfterWarmUp = residentKilobytes(pid());
        }
    }
    EXPECT_EQ(windowsOf(pid()), windowsAfterWarmUp);
    // A window that leaked would hold its widgets, its buffers and the
    // instrument's panel: far more than this over eighty cycles.
    const long growth = residentKilobytes(pid()) - residentAfterWarmUp;
    EXPECT_LT(growth, 4096) << "resident memory grew by " << growth << " KiB";
    EXPECT_EQ(control_->request({{"cmd", "window_server"}})->value("available", false), true);
}

}  // namespace
}  // namespace uitest
