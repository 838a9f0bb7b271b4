/*
 * Runs the host for the editor-window tests: startHost launches it listening on a socket in `dir_`
 * and opens the control connection, which later requests go through. Editors are shown on fresh
 * connections with a plain send, and the test then waits for the host's window-open log line. hide
 * and closeEditor use the control connection to release that held-back reply.
 */
#include "EditorHostTest.h"

#include <cmath>

using nlohmann::json;

namespace uitest {

std::string placeName(const ::testing::TestParamInfo<Place>& info) {
    return info.param == Place::InProcess ? "InProcess" : "OutOfProcess";
}

void EditorHostTest::startHost(const hosttest::Environment& environment) {
    ASSERT_TRUE(DesktopSession::shared().ready()) << "Xvfb or dbus-daemon did not start";
    // The socket lives in `dir_`, the same path connect() uses later.
    host_ = hosttest::HostProcess::startListening(dir_.file("host.sock"), environment);
    ASSERT_TRUE(host_);
    control_ = connect();
    ASSERT_TRUE(control_);
}

hosttest::Environment EditorHostTest::lv2Environment(LV2Plugins plugins, Place place) const {
    hosttest::Environment environment = DesktopSession::shared().hostEnvironment();
    if (plugins == LV2Plugins::Probe) environment["LV2_PATH"] = std::string(SORVANE_LV2_TEST_PATH);
    else environment["LV2_PATH"] = std::nullopt;
    if (place == Place::InProcess) environment["SORVANE_PLUGIN_PROCESS"] = "none";
    environment["SORVANE_LV2_PROBE_LOG"] = probeLog();
    environment["SORVANE_LV2_PROBE_UI_LOG"] = editorLog();
    return environment;
}

std::unique_ptr<hosttest::HostClient> EditorHostTest::connect() const {
    return hosttest::HostClient::connect(dir_.file("host.sock"));
}

void EditorHostTest::load(const std::string& plugin, const std::string& pluginId) {
    auto reply = control_->request({{"cmd", "load"}, {"plugin", plugin}, {"id", pluginId}});
    ASSERT_TRUE(reply);
    ASSERT_EQ((*reply)["status"], "ok") << reply->dump();
}

std::unique_ptr<hosttest::HostClient> EditorHostTest::openEditor(const std::string& pluginId, size_t opening) {
    auto client = connect();
    // A plain send, not request: the show_ui reply only comes once the window closes. Null when
    // connecting or sending fails.
    if (!client || !client->send(json{{"cmd", "show_ui"}, {"id", pluginId}}.dump() + "\n")) return nullptr;
    // `opening` counts the log line's occurrences, so a second show of the same id waits for the
    // second line.
    if (!host_->waitForLog("show: window open pluginId=" + pluginId, opening)) {
        ADD_FAILURE() << "no window opened for " << pluginId << "\n" << host_->logText();
        return nullptr;
    }
    return client;
}

json EditorHostTest::hide(const std::string& pluginId) {
    auto reply = control_->request({{"cmd", "hide_ui"}, {"id", pluginId}});
    return reply ? *reply : json();
}

void EditorHostTest::closeEditor(const std::string& pluginId, hosttest::HostClient& shower) {
    // The hide must come first, since the shower's reply is only released by the close.
    EXPECT_EQ(hide(pluginId), hosttest::okReply());
    EXPECT_EQ(shower.readReply(), hosttest::okReply());
}

double EditorHostTest::parameterValue(const std::string& pluginId, const std::string& address) {
    auto reply = control_->request({{"cmd", "get_parameters"}, {"id", pluginId}});
    // NaN both when no reply came and when the address is missing, so any comparison with it
    // fails.
    if (!reply || !(*reply)["parameters"].contains(address)) return std::nan("");
    return (*reply)["parameters"][address].get<double>();
}

bool EditorHostTest::alive() {
    auto reply = control_->request({{"cmd", "window_server"}});
    return reply && reply->value("available", false);
}

}  // namespace uitest
