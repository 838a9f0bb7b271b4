// Editor windows that go other than by a person closing them -- destroyed by
// another X client -- release their waiting show_ui like any close and leave
// no window behind; X errors that a window's contents cause are logged and
// never end the host.
#include "Accessibility.h"
#include "DesktopSession.h"
#include "HostProcess.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <fstream>
#include <sstream>

using hosttest::HostClient;
using hosttest::HostProcess;
using hosttest::TempDir;
using hosttest::waitUntil;
using nlohmann::json;

namespace uitest {
namespace {

const json kOk = hosttest::okReply();

// Which LV2 plugins the host finds.
enum class LV2Plugins { Probe, Installed };

std::vector<std::string> readLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

size_t countLines(const std::string& path, const std::string& text) {
    size_t count = 0;
    for (const auto& line : readLines(path)) count += line == text;
    return count;
}

// The X windows of a process, as xdotool lists them.
std::string windowsOf(pid_t pid) {
    std::string windows;
    runProgram({"xdotool", "search", "--pid", std::to_string(pid)}, &windows);
    return windows;
}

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

class WindowLifetime : public ::testing::Test {
protected:
    void start(LV2Plugins plugins = LV2Plugins::Probe) {
        DesktopSession& desktop = DesktopSession::shared();
        ASSERT_TRUE(desktop.ready()) << "Xvfb or dbus-daemon did not start";
        hosttest::Environment environment = desktop.hostEnvironment();
        if (plugins == LV2Plugins::Probe) environment["LV2_PATH"] = std::string(SORVANE_LV2_TEST_PATH);
        else environment["LV2_PATH"] = std::nullopt;
        environment["SORVANE_LV2_PROBE_UI_LOG"] = editorLog();
        host_ = HostProcess::startListening(dir_.file("host.sock"), environment);
        ASSERT_TRUE(host_);
        control_ = connect();
        ASSERT_TRUE(control_);
    }

    std::unique_ptr<HostClient> connect() { return HostClient::connect(dir_.file("host.sock")); }
    std::string editorLog() const { return dir_.file("editor.log"); }
    pid_t pid() const { return host_->pid(); }

    void load(const std::string& plugin, const std::string& pluginId) {
        auto reply = control_->request({{"cmd", "load"}, {"plugin", plugin}, {"id", pluginId}});
        ASSERT_TRUE(reply);
        ASSERT_EQ((*reply)["status"], "ok") << reply->dump();
    }

    // show_ui on a connection of its own, once the window is open (the
    // `opening`-th time for this plugin id); its reply stays held back.
    std::unique_ptr<HostClient> openEditor(const std::string& pluginId, size_t opening = 1) {
        auto client = connect();
        if (!client || !client->send(json{{"cmd", "show_ui"}, {"id", pluginId}}.dump() + "\n")) return nullptr;
        if (!host_->waitForLog("show: window open pluginId=" + pluginId, opening)) {
            ADD_FAILURE() << "no window opened for " << pluginId << "\n" << host_->logText();
            return nullptr;
        }
        return client;
    }

    void closeEditor(const std::string& pluginId, HostClient& shower) {
        EXPECT_EQ(control_->request({{"cmd", "hide_ui"}, {"id", pluginId}}), kOk);
        EXPECT_EQ(shower.readReply(), kOk);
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

    bool alive() {
        auto reply = control_->request({{"cmd", "window_server"}});
        return reply && reply->value("available", false);
    }

    TempDir dir_;
    std::unique_ptr<HostProcess> host_;
    std::unique_ptr<HostClient> control_;
};

// ---------------------------------------------------------------------------
// Destroyed by another client

struct EditorCase {
    const char* plugin;
    const char* pluginId;
    const char* title;  // the window's title: the unit's name
    LV2Plugins plugins;
    bool probeEditor;  // the probe's own editor, which records its cleanup
};

std::ostream& operator<<(std::ostream& out, const EditorCase& c) { return out << c.pluginId; }

class DestroyedFromOutside : public WindowLifetime, public ::testing::WithParamInterface<EditorCase> {};

// The window counts as closed, as by its close button: the waiting show is
// answered, the editor inside is freed, no window is left, and the next show
// of the plugin opens a new window. The probe's editor (suil's wrapper around
// it, on the host's connection) asks about windows that are gone: the X
// errors that causes must not end the host.
TEST_P(DestroyedFromOutside, ReleasesTheWaitingShow) {
    const EditorCase& c = GetParam();
    start(c.plugins);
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
        EXPECT_TRUE(waitUntil([&] { return countLines(editorLog(), "cleanup") == 2; }));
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
                      EditorCase{"aumu/prIE/Sorv", "probe", "Sorvane Probe", LV2Plugins::Probe, true}),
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

}  // namespace
}  // namespace uitest
