// Editor windows that go other than by a person closing them -- destroyed by
// another X client, their plugin unloaded, replaced by a new load or the host
// shut down -- release their waiting show_ui like any close and leave no
// window behind; X errors that a window's contents cause are logged and never
// end the host.
#include "Accessibility.h"
#include "DesktopSession.h"
#include "EditorHostTest.h"
#include "HostProcess.h"
#include "LogLines.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <sstream>

using hosttest::HostClient;
using hosttest::HostProcess;
using hosttest::TempDir;
using hosttest::waitUntil;
using nlohmann::json;

namespace uitest {
namespace {

const json kOk = hosttest::okReply();

// The first X window of the process titled exactly `title`, or 0.
unsigned long windowTitled(pid_t pid, const std::string& title) {
    std::string found;
    runProgram({"xdotool", "search", "--all", "--pid", std::to_string(pid), "--name", "^" + title + "$"}, &found);
    std::istringstream lines(found);
    unsigned long window = 0;
    lines >> window;
    return window;
}

// Destroys a window from another client, as a misbehaving program (or a
// person with xkill-like tools) would.
bool destroyFromOutside(unsigned long window) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    XDestroyWindow(display, window);
    XSync(display, False);
    XCloseDisplay(display);
    return true;
}

class WindowLifetime : public EditorHostTest {
protected:
    void start(LV2Plugins plugins = LV2Plugins::Probe, Place place = Place::InProcess) {
        startHost(lv2Environment(plugins, place));
    }

    // The host's windows once one editor of the plugin has been opened and
    // closed: the toolkit keeps a few of its own from the first window on.
    std::string windowsAfterOneEditor(const std::string& pluginId) {
        auto shower = openEditor(pluginId);
        if (!shower) return {};
        closeEditor(pluginId, *shower);
        std::string windows;
        waitUntil([&] { return (windows = windowsOf(pid())).find('\n') != std::string::npos; });
        return windows;
    }
};

// ---------------------------------------------------------------------------
// Destroyed by another client

struct EditorCase {
    const char* plugin;
    const char* pluginId;
    const char* title;  // the window's title: the unit's name
    LV2Plugins plugins;
    bool probeEditor;  // the probe's own editor, which records its cleanup
    Place place = Place::InProcess;
};

std::ostream& operator<<(std::ostream& out, const EditorCase& c) { return out << c.pluginId; }

class DestroyedFromOutside : public WindowLifetime, public ::testing::WithParamInterface<EditorCase> {};

// The window counts as closed, as by its close button: the waiting show is
// answered, the editor inside is freed, no window is left, and the next show
// of the plugin opens a new window. The probe's editor (suil's wrapper around
// it, on the host's connection) asks about windows that are gone: the X
// errors that causes must not end the host. Out of process the editors go
// with the window too (the drum kit's OpenGL editor, drawing into a window
// that is gone, may take its process down: not the host).
TEST_P(DestroyedFromOutside, ReleasesTheWaitingShow) {
    const EditorCase& c = GetParam();
    start(c.plugins, c.place);
    load(c.plugin, c.pluginId);
    const std::string baseline = windowsAfterOneEditor(c.pluginId);
    ASSERT_FALSE(baseline.empty());

    auto shower = openEditor(c.pluginId, 2);
    ASSERT_TRUE(shower);
    const unsigned long window = windowTitled(pid(), c.title);
    ASSERT_NE(window, 0u) << "no window titled " << c.title;
    ASSERT_TRUE(destroyFromOutside(window));

    EXPECT_EQ(shower->readReply(), kOk);
    ASSERT_TRUE(host_->waitForLog(std::string("show_ui close semaphore SIGNALLED -> returning ok id=") + c.pluginId, 2));
    EXPECT_EQ(host_->countLog("windowWillClose: FIRED"), 2u);
    EXPECT_TRUE(waitUntil([&] { return windowsOf(pid()) == baseline; }))
        << "windows before: " << baseline << "windows now: " << windowsOf(pid());
    if (c.probeEditor) {
        EXPECT_TRUE(waitUntil([&] { return countLinesEqualTo(readLines(editorLog()), "cleanup") == 2; }));
    }
    EXPECT_TRUE(alive());

    // The plugin id is free again.
    shower = openEditor(c.pluginId, 3);
    ASSERT_TRUE(shower);
    closeEditor(c.pluginId, *shower);
    EXPECT_TRUE(alive()) << host_->logText();
}

INSTANTIATE_TEST_SUITE_P(
    Editors, DestroyedFromOutside,
    ::testing::Values(EditorCase{"aumu/dls /appl", "piano", "DLSMusicDevice", LV2Plugins::Probe, false},
                      EditorCase{"aumu/prIE/Sorv", "probe", "Sorvane Probe", LV2Plugins::Probe, true},
                      EditorCase{"aumu/prIE/Sorv", "probeOutOfProcess", "Sorvane Probe", LV2Plugins::Probe, true,
                                 Place::OutOfProcess},
                      EditorCase{"aumu/Blgz/Robi", "drumsOutOfProcess", "Black Pearl Drumkit", LV2Plugins::Installed,
                                 false, Place::OutOfProcess}),
    [](const ::testing::TestParamInfo<EditorCase>& info) { return std::string(info.param.pluginId); });

// ---------------------------------------------------------------------------
// X errors

// A request of the window's contents that the window system refuses is
// logged with the request, the resource and the connection; the window is
// still there and stays open, and the host goes on.
TEST_F(WindowLifetime, AnXErrorIsLoggedAndEndsNothing) {
    start();
    load("aumu/vxer/Test", "xerr");
    auto shower = openEditor("xerr");
    ASSERT_TRUE(shower);
    const std::string logged = "[AU-UI-DIAG][presenter] X error BadWindow (invalid Window parameter) from request "
                               "X_MapWindow (major 8, minor 0) on resource 0x";
    for (size_t click = 1; click <= 2; ++click) {
        auto bad = AccessibilityTree::find(pid(), "Bad request", Role::PushButton);
        ASSERT_TRUE(bad && bad->doDefaultAction());
        ASSERT_TRUE(host_->waitForLog(logged, click)) << host_->logText();
    }
    EXPECT_EQ(host_->countLog("(the host's connection)"), 2u);
    EXPECT_TRUE(alive());
    EXPECT_TRUE(AccessibilityTree::exists(pid(), "WindowErrorUnit", Role::Frame));
    EXPECT_EQ(host_->countLog("windowWillClose: FIRED"), 0u) << "a window that is still there was closed";
    closeEditor("xerr", *shower);
    EXPECT_TRUE(alive());
}

// ---------------------------------------------------------------------------
// Plugins leaving the host

class UnloadWithEditorOpen : public WindowLifetime, public ::testing::WithParamInterface<EditorCase> {};

// "unload" closes the editor before the plugin goes: the waiting show is
// answered "ok", the editor inside is freed before the unload is answered, no
// window is left, and a plugin loaded again under the same id opens its editor.
TEST_P(UnloadWithEditorOpen, ClosesTheEditorFirst) {
    const EditorCase& c = GetParam();
    const std::string id = c.pluginId;
    start(c.plugins, c.place);
    load(c.plugin, id);
    const std::string baseline = windowsAfterOneEditor(id);
    ASSERT_FALSE(baseline.empty());
    auto shower = openEditor(id, 2);
    ASSERT_TRUE(shower);

    EXPECT_EQ(control_->request({{"cmd", "unload"}, {"id", id}}), kOk);
    if (c.probeEditor) {
        EXPECT_EQ(countLinesEqualTo(readLines(editorLog()), "cleanup"), 2u) << "the editor outlived the unload";
    }
    EXPECT_EQ(shower->readReply(), kOk);
    EXPECT_TRUE(waitUntil([&] { return windowsOf(pid()) == baseline; }))
        << "windows before: " << baseline << "windows now: " << windowsOf(pid());
    EXPECT_TRUE(appearInOrder(host_->logLines(), {"[presenter] close: plugin left the host -> invoking [window close]",
                                                  "[presenter] windowWillClose: signalling show_ui completion",
                                                  "[presenter] close: [window close] returned pluginId=" + id,
                                                  "[SorvaneAUHost] Unloaded plugin " + id}))
        << host_->logText();

    load(c.plugin, id);
    shower = openEditor(id, 3);
    ASSERT_TRUE(shower);
    closeEditor(id, *shower);
}

INSTANTIATE_TEST_SUITE_P(
    Editors, UnloadWithEditorOpen,
    ::testing::Values(EditorCase{"aumu/dls /appl", "piano", "DLSMusicDevice", LV2Plugins::Probe, false},
                      EditorCase{"aumu/prIE/Sorv", "probe", "Sorvane Probe", LV2Plugins::Probe, true},
                      EditorCase{"aumu/prIE/Sorv", "probeOutOfProcess", "Sorvane Probe", LV2Plugins::Probe, true,
                                 Place::OutOfProcess}),
    [](const ::testing::TestParamInfo<EditorCase>& info) { return std::string(info.param.pluginId); });

// A load under the id of a plugin whose editor is open replaces that plugin:
// its editor closes (its show answered "ok") and the new one's can open.
TEST_F(WindowLifetime, ALoadThatReplacesThePluginClosesItsEditor) {
    start();
    load("aumu/dls /appl", "piano");
    auto shower = openEditor("piano");
    ASSERT_TRUE(shower);
    load("aumu/dls /appl", "piano");
    EXPECT_EQ(shower->readReply(), kOk);
    EXPECT_TRUE(AccessibilityTree::waitUntilGone(pid(), "DLSMusicDevice", Role::Frame));
    shower = openEditor("piano", 2);
    ASSERT_TRUE(shower);
    closeEditor("piano", *shower);
}

// A plugin that leaves while its show still waits for the unit's view
// controller (these units never answer: five seconds) gets no window: the
// show answers "Plugin not loaded". Unloaded, and replaced by a new load,
// both at once.
TEST_F(WindowLifetime, APluginThatLeavesWhileItsViewIsFoundGetsNoWindow) {
    start();
    load("aumu/vnvr/Test", "unloaded");
    load("aumu/vnvr/Test", "replaced");
    std::vector<std::unique_ptr<HostClient>> showers;
    for (const char* id : {"unloaded", "replaced"}) {
        showers.push_back(connect());
        ASSERT_TRUE(showers.back() && showers.back()->send(json{{"cmd", "show_ui"}, {"id", id}}.dump() + "\n"));
        ASSERT_TRUE(host_->waitForLog(std::string("Tier-1 view-controller resolution STARTED "
                                                  "(requestViewControllerWithCompletionHandler) pluginId=") + id));
    }
    EXPECT_EQ(control_->request({{"cmd", "unload"}, {"id", "unloaded"}}), kOk);
    load("aumu/rec /Test", "replaced");
    for (auto& shower : showers) EXPECT_EQ(shower->readReply(), hosttest::errorReply("Plugin not loaded"));
    // The replies can overtake the log lines written before them.
    EXPECT_TRUE(host_->waitForLog("show: plugin left the host while its view was resolved -> no window", 2));
    EXPECT_EQ(host_->countLog("show: window REGISTERED"), 0u);
    EXPECT_FALSE(AccessibilityTree::exists(pid(), "SilentViewUnit", Role::Frame));
    // The new plugin under the id opens its editor.
    auto shower = openEditor("replaced");
    ASSERT_TRUE(shower);
    closeEditor("replaced", *shower);
}

// "shutdown" closes every editor before it answers: each waiting show is
// answered "ok", the editors inside are freed (in the host, or in the
// probe's plugin process), and the host exits with 0.
class ShutdownWithEditorsOpen : public WindowLifetime, public ::testing::WithParamInterface<Place> {};

TEST_P(ShutdownWithEditorsOpen, ClosesEveryEditorFirst) {
    start(LV2Plugins::Probe, GetParam());
    load("aumu/dls /appl", "piano");
    load("aumu/prIE/Sorv", "probe");
    auto piano = openEditor("piano");
    auto probe = openEditor("probe");
    ASSERT_TRUE(piano && probe);
    ASSERT_TRUE(waitUntil([&] { return countLinesEqualTo(readLines(editorLog()), "instantiate") == 1; }));
    EXPECT_EQ(control_->request({{"cmd", "shutdown"}}), kOk);
    EXPECT_EQ(countLinesEqualTo(readLines(editorLog()), "cleanup"), 1u);
    EXPECT_EQ(piano->readReply(), kOk);
    EXPECT_EQ(probe->readReply(), kOk);
    EXPECT_EQ(host_->waitForExit(), 0);
    EXPECT_EQ(host_->countLog("windowWillClose: signalling show_ui completion"), 2u);
    EXPECT_TRUE(appearInOrder(host_->logLines(), {"[presenter] close: host stopping -> invoking [window close]",
                                                  "[presenter] close: host stopping -> invoking [window close]",
                                                  "[SorvaneAUHost] Unloaded plugin"}))
        << host_->logText();
}

INSTANTIATE_TEST_SUITE_P(Places, ShutdownWithEditorsOpen, ::testing::Values(Place::InProcess, Place::OutOfProcess),
                         placeName);

}  // namespace
}  // namespace uitest
