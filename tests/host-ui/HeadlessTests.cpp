// Editor commands on a host without a graphical session: window_server says
// so, show_ui refuses with the typed error before it even looks the plugin
// up (only a missing "id" is answered first), hide_ui still answers.
#include "DesktopSession.h"
#include "HostProcess.h"

#include <gtest/gtest.h>

using hosttest::HostClient;
using hosttest::HostProcess;
using nlohmann::json;

namespace uitest {
namespace {

// The exact reply show_ui must give without a window-server session; it is compared whole, so any
// change to the message text fails both environments.
const json kNoWindowServer = {{"status", "error"},
                              {"error", "no_window_server"},
                              {"message", "No window-server session; cannot present AU UI in this environment"}};

// One environment for the same checks, with `what` naming it in SCOPED_TRACE output.
struct Headless {
    const char* what;
    hosttest::Environment environment;
};

TEST(HeadlessHost, RefusesToShowWithTheTypedError) {
    hosttest::Environment unreachable = headlessEnvironment();
    // Unlike an absent DISPLAY, this one is set, so the host has to try the display and fail to
    // reach it.
    unreachable["DISPLAY"] = ":4095"; // nobody serves this display
    const Headless cases[] = {{"no DISPLAY", headlessEnvironment()}, {"a display nobody serves", unreachable}};
    for (const Headless& c : cases) {
        SCOPED_TRACE(c.what);
        hosttest::TempDir dir;
        auto host = HostProcess::startListening(dir.file("host.sock"), c.environment);
        ASSERT_TRUE(host);
        auto client = HostClient::connect(dir.file("host.sock"));
        ASSERT_TRUE(client);
        // "rec" must really be loaded: its show_ui then gets the same refusal as the never-loaded
        // "ghost", which shows that the refusal comes before any plugin lookup.
        ASSERT_EQ(client->request({{"cmd", "load"}, {"plugin", "aumu/rec /Test"}, {"id", "rec"}})->value("status", ""), "ok");

        EXPECT_EQ(client->request({{"cmd", "window_server"}}), (json{{"status", "ok"}, {"available", false}}));
        EXPECT_EQ(client->request({{"cmd", "show_ui"}}), hosttest::errorReply("Missing 'id'"));
        for (const char* id : {"ghost", "rec"}) EXPECT_EQ(client->request({{"cmd", "show_ui"}, {"id", id}}), kNoWindowServer);
        EXPECT_EQ(client->request({{"cmd", "hide_ui"}}), hosttest::errorReply("Missing 'id'"));
        // Answers ok although no window is open; the log line awaited next shows that nothing was
        // there to close.
        EXPECT_EQ(client->request({{"cmd", "hide_ui"}, {"id", "rec"}}), hosttest::okReply());
        EXPECT_TRUE(host->waitForLog("[AU-UI-DIAG][presenter] hide: NO window registered for pluginId=rec -> no-op"));
        EXPECT_EQ(client->request({{"cmd", "shutdown"}}), hosttest::okReply());
        ASSERT_EQ(host->waitForExit(), 0);

        // The whole log is in now.
        EXPECT_EQ(host->countLog("[AU-UI-DIAG][control] window_server query -> available=NO"), 1u);
        EXPECT_EQ(host->countLog("[AU-UI-DIAG][control] show_ui RECEIVED id=(null)"), 1u);
        for (const char* id : {"ghost", "rec"}) {
            EXPECT_EQ(host->countLog(std::string("[AU-UI-DIAG][control] show_ui FAIL-FAST: no window-server session "
                                                 "(CGSessionCopyCurrentDictionary == NULL) -> not entering AU view "
                                                 "resolution; returning typed no_window_server id=") + id),
                      1u);
        }
        // Counts every FAIL-FAST line: the two requests with an id make two, so a third would come
        // from the request without one.
        EXPECT_EQ(host->countLog("FAIL-FAST"), 2u) << "the request without an id got past its check";
        // No lookup failure was logged, so "ghost" never reached the plugin lookup.
        EXPECT_EQ(host->countLog("plugin NOT loaded"), 0u);
        // No presenter show line, so no window was ever started for either id.
        EXPECT_EQ(host->countLog("[AU-UI-DIAG][presenter] show"), 0u);
        EXPECT_EQ(host->countLog("[AU-UI-DIAG][control] hide_ui RECEIVED on control socket id=(null)"), 1u);
        EXPECT_EQ(host->countLog("[AU-UI-DIAG][control] hide_ui returning ok (presenter dismiss dispatched async) id=rec"),
                  1u);
    }
}

}  // namespace
}  // namespace uitest
