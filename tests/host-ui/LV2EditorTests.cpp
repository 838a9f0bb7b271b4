// Editors of LV2 instruments, through the real host binary on the private
// desktop: the generic editor for a plugin without an editor of its own (or
// with one this host cannot offer what it requires), and the plugin's own
// editor through suil, with port events forwarded both ways (the probe's
// editor records what it receives), through open and close cycles -- for
// plugins loaded in the host and for plugins in a plugin process of their
// own, whose editor that process shows and the host's window embeds.
#include "Accessibility.h"
#include "DesktopSession.h"
#include "EditorHostTest.h"
#include "HostProcess.h"
#include "LogLines.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

using hosttest::HostClient;
using hosttest::HostProcess;
using hosttest::TempDir;
using hosttest::waitUntil;
using nlohmann::json;

namespace uitest {
namespace {

constexpr const char* kProbe = "aumu/prIE/Sorv";      // its own editor (Xlib)
constexpr const char* kProbeMono = "aumu/prWF/Sorv";  // no editor
constexpr const char* kKeys = "aumu/keQ1/Sorv";       // an editor requiring an unknown feature
constexpr const char* kAtomInt = "http://lv2plug.in/ns/ext/atom#Int";

// Waits until `path` has `count` lines starting with `prefix`.
bool waitForLines(const std::string& path, const std::string& prefix, size_t count = 1) {
    return waitUntil([&] { return countLinesStartingWith(readLines(path), prefix) >= count; });
}

// Distinct colours in a rectangle of the screen (read from the X server).
size_t coloursIn(const ScreenRect& rect) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 0;
    XImage* image = XGetImage(display, DefaultRootWindow(display), rect.x, rect.y, unsigned(rect.width),
                              unsigned(rect.height), AllPlanes, ZPixmap);
    std::set<unsigned long> colours;
    if (image) {
        for (int y = 0; y < rect.height; y += 2)
            for (int x = 0; x < rect.width; x += 2) colours.insert(XGetPixel(image, x, y));
        XDestroyImage(image);
    }
    XCloseDisplay(display);
    return colours.size();
}

// The processes a process has started (of all its threads).
std::set<pid_t> childrenOf(pid_t pid) {
    std::set<pid_t> children;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream list(task.path() / "children");
        for (pid_t child; list >> child;) children.insert(child);
    }
    return children;
}

class LV2Editors : public EditorHostTest {
protected:
    // With the probe bundle only, or with the LV2 bundles installed on the
    // machine; the plugins in process, or each in a plugin process.
    void start(bool probeOnly, bool outOfProcess = false) {
        startHost(lv2Environment(probeOnly ? LV2Plugins::Probe : LV2Plugins::Installed,
                                 outOfProcess ? Place::OutOfProcess : Place::InProcess));
    }

    // Waits until get_parameters reports `value` for the parameter.
    bool waitForParameter(const std::string& pluginId, const std::string& address, double value) {
        return waitUntil([&] { return std::fabs(parameterValue(pluginId, address) - value) <= 1e-6; });
    }

    void render(const std::string& pluginId) {
        const json reply = *control_->request({{"cmd", "render"}, {"id", pluginId}, {"note", 69}, {"velocity", 127},
                                                {"duration_ms", 50}, {"output", dir_.file(pluginId + ".wav")}});
        ASSERT_EQ(reply.value("status", ""), "ok") << reply;
    }

    // The plugin process of the one plugin loaded, once there is one.
    pid_t pluginProcess() {
        std::set<pid_t> children;
        waitUntil([&] { return (children = childrenOf(pid())).size() == 1; });
        return children.size() == 1 ? *children.begin() : -1;
    }

};

// An instrument without an editor of its own: one slider per control input,
// named and ranged from the plugin's data; a slider moved with the pointer
// sets the parameter.
TEST_F(LV2Editors, AnInstrumentWithoutAnEditorGetsTheGenericOne) {
    start(true);
    load(kProbeMono, "mono");
    auto shower = openEditor("mono");
    ASSERT_TRUE(shower);
    EXPECT_TRUE(host_->waitForLog("Sorvane Probe Mono: no editor of its own -> the generic editor"));
    EXPECT_GE(host_->countLog("show: Tier-3 generic view-controller created"), 1u);
    const std::pair<const char*, double> sliders[] = {{"Gain", 0.5}, {"Tune", 0.0}, {"Release", 0.05}};
    for (const auto& [name, value] : sliders) {
        auto slider = AccessibilityTree::find(pid(), name, Role::Slider);
        ASSERT_TRUE(slider) << name;
        EXPECT_NEAR(slider->currentValue().value_or(-100), value, 1e-6) << name;
    }
    EXPECT_FALSE(AccessibilityTree::exists(pid(), "Level", Role::Slider)) << "an output is no parameter";

    auto gain = AccessibilityTree::find(pid(), "Gain", Role::Slider);
    const auto where = gain->extents();
    ASSERT_TRUE(where);
    ASSERT_TRUE(clickAt(where->x + int(where->width * 0.9), where->centerY()));
    double moved = 0.5;
    waitUntil([&] { return std::fabs((moved = parameterValue("mono", "1")) - 0.5) > 1e-6; });
    EXPECT_GT(moved, 0.6);
    EXPECT_LE(moved, 1.0) << "beyond the plugin's maximum";
    EXPECT_NEAR(gain->currentValue().value_or(-1), moved, 1e-6);
    EXPECT_EQ(parameterValue("mono", "2"), 0.0) << "another parameter changed";
    closeEditor("mono", *shower);
    EXPECT_TRUE(AccessibilityTree::waitUntilGone(pid(), "Gain", Role::Slider));
}

// An instrument in a plugin process without an editor of its own: the
// process says so, and the generic editor works over the parameter tree the
// unit forwards; a slider moved there reaches the plugin in its process at
// the next render.
TEST_F(LV2Editors, AnInstrumentInAPluginProcessGetsTheGenericEditorOfItsForwardedParameters) {
    start(true, true);
    load(kProbeMono, "mono");
    auto shower = openEditor("mono");
    ASSERT_TRUE(shower);
    EXPECT_TRUE(host_->waitForLog("[plugin mono] [LV2] Sorvane Probe Mono: no editor of its own -> the generic editor"));
    EXPECT_TRUE(host_->waitForLog("[PluginProcess] Sorvane Probe Mono: its own editor cannot be shown (the plugin "
                                  "process made none) -> the generic editor"));
    EXPECT_GE(host_->countLog("show: Tier-3 generic view-controller created"), 1u);
    auto gain = AccessibilityTree::find(pid(), "Gain", Role::Slider);
    ASSERT_TRUE(gain);
    EXPECT_NEAR(gain->currentValue().value_or(-100), 0.5, 1e-6);
    const auto where = gain->extents();
    ASSERT_TRUE(where);
    ASSERT_TRUE(clickAt(where->x + int(where->width * 0.9), where->centerY()));
    double moved = 0.5;
    waitUntil([&] { return std::fabs((moved = parameterValue("mono", "1")) - 0.5) > 1e-6; });
    EXPECT_GT(moved, 0.6);
    render("mono");
    char expected[64];
    std::snprintf(expected, sizeof expected, "control gain %g ", moved);
    EXPECT_EQ(countLinesStartingWith(readLines(probeLog()), expected), 1u) << joined(readLines(probeLog()));
    closeEditor("mono", *shower);
    EXPECT_EQ(host_->countLog("retrying in-process"), 0u);
    // Shut down rather than killed, the host ends the plugin process itself.
    EXPECT_EQ(control_->request({{"cmd", "shutdown"}}), hosttest::okReply());
    EXPECT_EQ(host_->waitForExit(), 0);
}

class LV2EditorsInEitherPlace : public LV2Editors, public ::testing::WithParamInterface<Place> {
protected:
    bool outOfProcess() const { return GetParam() == Place::OutOfProcess; }
};

// An editor that requires a feature this host does not offer is not made.
TEST_P(LV2EditorsInEitherPlace, AnEditorRequiringAnUnknownFeatureFallsBackToTheGenericOne) {
    start(true, outOfProcess());
    load(kKeys, "keys");
    auto shower = openEditor("keys");
    ASSERT_TRUE(shower);
    EXPECT_TRUE(host_->waitForLog("Sorvane Keys: the editor urn:sorvane:test:lv2:keys#ui requires the feature "
                                  "urn:sorvane:test:lv2#unheardOfFeature, which this host does not offer"));
    EXPECT_TRUE(AccessibilityTree::find(pid(), "Gain", Role::Slider));
    closeEditor("keys", *shower);
    EXPECT_EQ(countLinesStartingWith(readLines(editorLog()), "instantiate"), 0u) << joined(readLines(editorLog()));
}

// The probe's own editor: its control writes set the parameters, its atom
// messages reach the plugin at the next render, the plugin's outputs and
// parameter values reach it, and the window follows the sizes it asks for.
// Out of process the editor is made in the plugin's process (it says so
// there) and embedded into the host's window.
TEST_P(LV2EditorsInEitherPlace, ThePluginsOwnEditorExchangesPortEventsBothWays) {
    start(true, outOfProcess());
    load(kProbe, "probe");
    auto shower = openEditor("probe");
    ASSERT_TRUE(shower);
    ASSERT_TRUE(host_->waitForLog(std::string(outOfProcess() ? "[plugin probe] [LV2] " : "[LV2] ") +
                                  "Sorvane Probe: the editor urn:sorvane:test:lv2:probe#ui "
                                  "(http://lv2plug.in/ns/extensions/ui#X11UI) is shown through suil"));
    if (outOfProcess()) {
        EXPECT_TRUE(host_->waitForLog("[PluginProcess] Sorvane Probe: its own editor is shown from its plugin process"));
        EXPECT_EQ(host_->countLog("retrying in-process"), 0u);
    }
    ASSERT_TRUE(waitForLines(editorLog(), "instantiate"));
    EXPECT_TRUE(waitForParameter("probe", "1", 0.25)) << "the editor's control write";
    // The editor is told the values of every control, the output's too.
    for (const char* line : {"control 1 0.25", "control 2 0", "control 3 0.05", "control 4 0"})
        EXPECT_TRUE(waitForLines(editorLog(), line)) << line << "\n" << joined(readLines(editorLog()));
    auto view = AccessibilityTree::find(pid(), "Sorvane Probe editor");
    ASSERT_TRUE(view);
    auto where = view->extents();
    ASSERT_TRUE(where);
    EXPECT_EQ(where->width, 320);
    EXPECT_EQ(where->height, 200);
    EXPECT_GE(coloursIn(*where), 1u);

    // The message waits for the next render and comes first in it; the
    // plugin's answer on its atom output reaches the editor.
    render("probe");
    EXPECT_TRUE(waitForLines(probeLog(), "message 77 0")) << joined(readLines(probeLog()));
    EXPECT_TRUE(waitForLines(editorLog(), std::string("atom 7 ") + kAtomInt + " 78")) << joined(readLines(editorLog()));
    // The level output after the note reached the editor too.
    EXPECT_TRUE(waitForLines(editorLog(), "control 4 ", 2)) << joined(readLines(editorLog()));

    // A click in the editor: a control write, another message, another size.
    ASSERT_TRUE(clickAt(where->centerX(), where->centerY()));
    ASSERT_TRUE(waitForLines(editorLog(), "click"));
    EXPECT_TRUE(waitForParameter("probe", "1", 0.75));
    EXPECT_TRUE(waitUntil([&] {
        const auto rect = view->extents();
        return rect && rect->width == 400 && rect->height == 260;
    })) << "the window did not follow the editor's new size";
    render("probe");
    ASSERT_TRUE(waitForLines(probeLog(), "message 88 ")) << joined(readLines(probeLog()));
    {
        // At the frame the render starts, where its note-on is.
        const auto lines = readLines(probeLog());
        std::string frame;
        for (const auto& line : lines)
            if (line.rfind("message 88 ", 0) == 0) frame = line.substr(11);
        EXPECT_EQ(countLinesStartingWith(lines, "event " + frame + " 144 69 127"), 1u) << joined(lines);
    }
    EXPECT_TRUE(waitForLines(editorLog(), std::string("atom 7 ") + kAtomInt + " 89")) << joined(readLines(editorLog()));
    EXPECT_EQ(countLinesStartingWith(readLines(probeLog()), "message"), 2u) << "each message reaches the plugin once";

    closeEditor("probe", *shower);
    EXPECT_TRUE(waitForLines(editorLog(), "cleanup"));
    EXPECT_TRUE(alive());
    // The parameter keeps what the editor set.
    EXPECT_NEAR(parameterValue("probe", "1"), 0.75, 1e-6);
}

// Editors are made and freed with their windows, twenty times in a row,
// without the windows or the memory of the host growing.
TEST_F(LV2Editors, TwentyOpenAndCloseCyclesOfThePluginsOwnEditor) {
    start(true);
    load(kProbe, "probe");
    auto shower = connect();
    ASSERT_TRUE(shower);
    constexpr int kCycles = 20, kWarmUp = 5;
    std::string windowsAfterWarmUp;
    long residentAfterWarmUp = 0;
    for (int cycle = 1; cycle <= kCycles; ++cycle) {
        ASSERT_TRUE(shower->send(json{{"cmd", "show_ui"}, {"id", "probe"}}.dump() + "\n"));
        ASSERT_TRUE(host_->waitForLog("show: window open pluginId=probe", size_t(cycle))) << "cycle " << cycle;
        ASSERT_TRUE(waitForLines(editorLog(), "instantiate", size_t(cycle)));
        ASSERT_EQ(control_->request({{"cmd", "hide_ui"}, {"id", "probe"}}), hosttest::okReply());
        ASSERT_EQ(shower->readReply(), hosttest::okReply()) << "cycle " << cycle;
        ASSERT_TRUE(waitForLines(editorLog(), "cleanup", size_t(cycle))) << "cycle " << cycle;
        if (cycle == kWarmUp) {
            runProgram({"xdotool", "search", "--pid", std::to_string(pid())}, &windowsAfterWarmUp);
            residentAfterWarmUp = residentKilobytes(pid());
        }
    }
    std::string windows;
    runProgram({"xdotool", "search", "--pid", std::to_string(pid())}, &windows);
    EXPECT_EQ(windows, windowsAfterWarmUp);
    const long growth = residentKilobytes(pid()) - residentAfterWarmUp;
    EXPECT_LT(growth, 4096) << "resident memory grew by " << growth << " KiB";
    EXPECT_TRUE(alive());
}

// A plugin process that ends while its editor is open: the embedded editor
// goes, a label in its place says that the plugin has ended, the host goes
// on, and "Done" still releases the waiting show.
TEST_F(LV2Editors, APluginProcessKilledWhileItsEditorIsOpen) {
    start(true, true);
    load(kProbe, "probe");
    auto shower = openEditor("probe");
    ASSERT_TRUE(shower);
    ASSERT_TRUE(waitForLines(editorLog(), "instantiate"));
    ASSERT_TRUE(AccessibilityTree::find(pid(), "Sorvane Probe editor"));
    const pid_t plugin = pluginProcess();
    ASSERT_GT(plugin, 0);
    ASSERT_EQ(::kill(plugin, SIGKILL), 0);

    EXPECT_TRUE(AccessibilityTree::find(pid(), "Sorvane Probe has ended: its editor is gone.")) << host_->logText();
    EXPECT_TRUE(host_->waitForLog("[PluginProcess] Sorvane Probe: the editor is gone from its window"));
    EXPECT_TRUE(AccessibilityTree::exists(pid(), "Sorvane Probe", Role::Frame));
    EXPECT_TRUE(alive());
    EXPECT_EQ(host_->countLog("show_ui close semaphore SIGNALLED"), 0u) << "the window closed by itself";

    auto done = AccessibilityTree::find(pid(), "Done", Role::PushButton);
    ASSERT_TRUE(done && done->click());
    EXPECT_EQ(shower->readReply(), hosttest::okReply());
    EXPECT_TRUE(AccessibilityTree::waitUntilGone(pid(), "Sorvane Probe", Role::Frame));
    EXPECT_TRUE(alive());
    // The instance has failed for good: a request to it says why.
    const json reply = *control_->request({{"cmd", "get_parameters"}, {"id", "probe"}});
    EXPECT_EQ(reply.value("status", ""), "error") << reply;
}

// Fifty shows and hides of the probe's own editor out of process: made and
// freed in its plugin process each time, without the host's windows, the
// processes or the resident memory of either process growing.
TEST_F(LV2Editors, FiftyOpenAndCloseCyclesOutOfProcess) {
    start(true, true);
    load(kProbe, "probe");
    auto shower = connect();
    ASSERT_TRUE(shower);
    const pid_t plugin = pluginProcess();
    ASSERT_GT(plugin, 0);
    constexpr int kCycles = 50, kWarmUp = 10;
    std::string hostWindows, pluginWindows;
    std::set<pid_t> processes;
    long hostResident = 0, pluginResident = 0;
    const auto windowsOf = [](pid_t process) {
        std::string windows;
        runProgram({"xdotool", "search", "--pid", std::to_string(process)}, &windows);
        return windows;
    };
    for (int cycle = 1; cycle <= kCycles; ++cycle) {
        SCOPED_TRACE(cycle);
        ASSERT_TRUE(shower->send(json{{"cmd", "show_ui"}, {"id", "probe"}}.dump() + "\n"));
        ASSERT_TRUE(host_->waitForLog("show: window open pluginId=probe", size_t(cycle)));
        ASSERT_TRUE(waitForLines(editorLog(), "instantiate", size_t(cycle)));
        ASSERT_EQ(control_->request({{"cmd", "hide_ui"}, {"id", "probe"}}), hosttest::okReply());
        ASSERT_EQ(shower->readReply(), hosttest::okReply());
        ASSERT_TRUE(waitForLines(editorLog(), "cleanup", size_t(cycle)));
        if (cycle == kWarmUp) {
            hostWindows = windowsOf(pid());
            pluginWindows = windowsOf(plugin);
            processes = childrenOf(pid());
            hostResident = residentKilobytes(pid());
            pluginResident = residentKilobytes(plugin);
        }
    }
    EXPECT_EQ(windowsOf(pid()), hostWindows);
    EXPECT_EQ(windowsOf(plugin), pluginWindows);
    EXPECT_EQ(childrenOf(pid()), processes);
    EXPECT_EQ(processes, std::set<pid_t>{plugin});
    const long hostGrowth = residentKilobytes(pid()) - hostResident;
    const long pluginGrowth = residentKilobytes(plugin) - pluginResident;
    EXPECT_LT(hostGrowth, 4096) << "the host's resident memory grew by " << hostGrowth << " KiB";
    EXPECT_LT(pluginGrowth, 4096) << "the plugin process's resident memory grew by " << pluginGrowth << " KiB";
    // The host's own connection makes no error. The probe's editor draws
    // over an X connection of its own, which now and then destroys its
    // window while suil's wrapper still has a request for it on the way:
    // the plugin process logs that BadWindow and goes on, as it must.
    EXPECT_EQ(host_->countLog("[AU-UI-DIAG][presenter] X error"), 0u);
    EXPECT_TRUE(alive());
    EXPECT_EQ(childrenOf(pid()), processes);
}

// Installed instruments with editors of their own (OpenGL, X11). The drum
// kit's opens inside our window and is drawn, open after open.
TEST_P(LV2EditorsInEitherPlace, TheDrumKitsOwnEditorOpensAndIsDrawn) {
    start(false, outOfProcess());
    load("aumu/Blgz/Robi", "drums");
    constexpr int kCycles = 5;
    for (int cycle = 1; cycle <= kCycles; ++cycle) {
        SCOPED_TRACE(cycle);
        auto shower = openEditor("drums", size_t(cycle));
        ASSERT_TRUE(shower);
        // Out of process the host says so each time (the plugin process's
        // log folds its own lines, the same each time, into one).
        const std::string shown =
            outOfProcess() ? "[PluginProcess] Black Pearl Drumkit: its own editor is shown from its plugin process"
                           : "Black Pearl Drumkit: the editor http://gareus.org/oss/lv2/avldrums#ui_gl "
                             "(http://lv2plug.in/ns/extensions/ui#X11UI) is shown through suil";
        ASSERT_EQ(host_->countLog(shown), size_t(cycle)) << host_->logText();
        auto view = AccessibilityTree::find(pid(), "Black Pearl Drumkit editor");
        ASSERT_TRUE(view);
        const auto where = view->extents();
        ASSERT_TRUE(where && where->width > 100 && where->height > 100);
        // A photograph of the kit: far more colours than an empty or
        // one-coloured window has, once the editor has drawn.
        size_t colours = 0;
        waitUntil([&] { return (colours = coloursIn(*where)) > 200; });
        EXPECT_GT(colours, 200u) << "the editor's window looks blank";
        closeEditor("drums", *shower);
        EXPECT_TRUE(alive());
    }
}

// setBfree's editor gives no usable window under Xvfb (Mesa's software GLX):
// suil's look at it fails with an X error, which refuses that editor and
// shows the generic one, open after open. Where it does work, it is shown.
TEST_P(LV2EditorsInEitherPlace, AnEditorThatFailsInTheWindowSystemFallsBackWithoutEndingTheHost) {
    start(false, outOfProcess());
    load("aumu/bsVX/Robi", "organ");
    for (int cycle = 1; cycle <= 3; ++cycle) {
        SCOPED_TRACE(cycle);
        auto shower = openEditor("organ", size_t(cycle));
        ASSERT_TRUE(shower);
        const bool own = host_->countLog("setBfree DSP Tonewheel Organ: the editor http://gareus.org/oss/lv2/b_synth#ui "
                                         "(http://lv2plug.in/ns/extensions/ui#X11UI) is shown through suil") ==
                         size_t(cycle);
        if (!own) {
            EXPECT_TRUE(host_->waitForLog("setBfree DSP Tonewheel Organ: the editor "
                                          "http://gareus.org/oss/lv2/b_synth#ui could not be made",
                                          size_t(cycle)));
            // (setBfree has no control inputs: its generic editor says so.)
            EXPECT_EQ(host_->countLog("show: Tier-3 generic view-controller created"), size_t(cycle));
        }
        closeEditor("organ", *shower);
        EXPECT_TRUE(alive());
    }
}

INSTANTIATE_TEST_SUITE_P(Places, LV2EditorsInEitherPlace, ::testing::Values(Place::InProcess, Place::OutOfProcess),
                         placeName);

}  // namespace
}  // namespace uitest
