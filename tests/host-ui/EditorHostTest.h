// A host on the private desktop, driven over its socket, as the editor-window
// tests start it: plugins loaded under an id, editors shown on connections of
// their own (whose replies stay held back until the window closes) and hidden
// again from the control connection.
#pragma once

#include "DesktopSession.h"
#include "HostProcess.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace uitest {

// Which LV2 plugins the host finds: the probe bundle only, or the bundles
// installed on the machine.
enum class LV2Plugins { Probe, Installed };

// Where the host runs plugins: in its own process, or each in a plugin process.
enum class Place { InProcess, OutOfProcess };

std::string placeName(const ::testing::TestParamInfo<Place>& info);

class EditorHostTest : public ::testing::Test {
protected:
    // Starts the host on the private desktop with this environment and
    // connects to it; a fatal failure when either does not happen.
    void startHost(const hosttest::Environment& environment);

    // The desktop's environment for a host that finds these LV2 plugins and
    // runs them there, the probe and its editor logging to probeLog() and
    // editorLog().
    hosttest::Environment lv2Environment(LV2Plugins plugins, Place place) const;

    std::unique_ptr<hosttest::HostClient> connect() const;
    std::string probeLog() const { return dir_.file("probe.log"); }
    std::string editorLog() const { return dir_.file("editor.log"); }
    pid_t pid() const { return host_->pid(); }

    void load(const std::string& plugin, const std::string& pluginId);

    // show_ui on a connection of its own, once the window is open (the
    // `opening`-th time for this plugin id); its reply stays held back.
    std::unique_ptr<hosttest::HostClient> openEditor(const std::string& pluginId, size_t opening = 1);

    // hide_ui's reply (null when none came).
    nlohmann::json hide(const std::string& pluginId);

    // hide_ui, and the held-back reply of the show it releases.
    void closeEditor(const std::string& pluginId, hosttest::HostClient& shower);

    // A parameter's value as get_parameters reports it (NaN when it does not).
    double parameterValue(const std::string& pluginId, const std::string& address);

    // Whether the host still answers, with its window server.
    bool alive();

    hosttest::TempDir dir_;
    std::unique_ptr<hosttest::HostProcess> host_;
    std::unique_ptr<hosttest::HostClient> control_;
};

}  // namespace uitest
