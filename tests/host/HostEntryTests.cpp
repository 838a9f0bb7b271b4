// The host process as a program: arguments, exit statuses, start-up log,
// socket file life cycle.
#include "HostProcess.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

using namespace hosttest;

namespace {

// The whole log expected when no usable "--socket <path>" pair is given.
const char* kUsage = "[SorvaneAUHost] Usage: SorvaneAUHost --socket <path>";

// lstat counts a dangling link or a socket as present without following links.
bool exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// A link pointing to a socket is not reported as one, because lstat does not follow it.
bool isSocket(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// Log messages of the host itself (the platform may log lines of its own).
std::vector<std::string> hostMessages(const HostProcess& host) {
    std::vector<std::string> messages;
    for (const auto& line : host.logLines())
        if (line.rfind("[SorvaneAUHost]", 0) == 0 || line.rfind("[AU-UI-DIAG]", 0) == 0) messages.push_back(line);
    return messages;
}

// Builds the console-owner line from the same stat the host makes, so the expectation holds on
// whatever machine runs the tests.
std::string expectedConsoleLine() {
    struct stat console {};
    if (::stat("/dev/console", &console) != 0)
        return "[AU-UI-DIAG][env] /dev/console stat failed errno=" + std::to_string(errno);
    return "[AU-UI-DIAG][env] /dev/console owner uid=" + std::to_string(console.st_uid) +
           (console.st_uid == 0 ? " (root => no GUI console session)" : " (non-root => GUI console session present)");
}

// Needs a host still accepting at socketPath: the reply must be ok, the connection must then close
// with no further bytes, and the exit status must be 0.
void shutDown(HostProcess& host, const std::string& socketPath) {
    auto client = HostClient::connect(socketPath);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->request({{"cmd", "shutdown"}}), okReply());
    EXPECT_TRUE(client->waitForClose());
    EXPECT_EQ(host.waitForExit(), 0);
}

// A socket file with nothing listening behind it, as a killed host leaves.
void leaveStaleSocket(const std::string& path) {
    // bind creates the file; closing without listening or unlinking leaves a file that refuses
    // connections.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed address keeps the last byte as terminator; longer paths are cut, as
    // OverlongPathIsCutToTheAddressField needs.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    ::close(fd);
}

// Unsets both variables so the display and session diagnostics do not depend on the shell the
// tests run from.
const Environment kNoDisplay{{"DISPLAY", std::nullopt}, {"SSH_CONNECTION", std::nullopt}};

}  // namespace

TEST(HostEntry, WithoutSocketPathLogsUsageAndExitsWithOne) {
    TempDir dir;
    const std::string path = dir.file("s");
    // Every list lacks a usable pair: no option, a missing value, the wrong case, the "=" form, or
    // a value that is not UTF-8.
    const std::vector<std::vector<std::string>> cases{
        {},
        {"--verbose", "extra"},
        {"--socket"},
        {"--SOCKET", path},
        {"--socket=" + path},
        {"--socket", "\xff\xfe"},
        // A value that is not UTF-8 replaces the path an earlier pair gave.
        {"--socket", path, "--socket", "bad\xc3("},
    };
    for (const auto& arguments : cases) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        auto host = HostProcess::launch(arguments, kNoDisplay);
        ASSERT_TRUE(host);
        EXPECT_EQ(host->waitForExit(), 1);
        EXPECT_EQ(host->logLines(), std::vector<std::string>{kUsage});
        // No case may create a socket file at the valid path.
        EXPECT_FALSE(exists(path));
    }
}

TEST(HostEntry, StartUpLogsDiagnosticsInOrderAndShutdownExitsWithZero) {
    struct Case {
        std::optional<std::string> sshConnection;
        std::string sshLine;
    };
    // The host echoes SSH_CONNECTION verbatim, or "(unset)" when it is absent.
    const std::vector<Case> cases{
        {std::nullopt, "[AU-UI-DIAG][env] SSH_CONNECTION=(unset)"},
        {"10.1.2.3 50000 10.1.2.4 22", "[AU-UI-DIAG][env] SSH_CONNECTION=10.1.2.3 50000 10.1.2.4 22"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sshLine);
        TempDir dir;
        const std::string path = dir.file("host.sock");
        auto host = HostProcess::startListening(path, {{"DISPLAY", std::nullopt}, {"SSH_CONNECTION", c.sshConnection}});
        ASSERT_TRUE(host);
        EXPECT_TRUE(isSocket(path));
        // Shutting down first makes the log complete before it is compared.
        shutDown(*host, path);

        const std::vector<std::string> expected{
            "[SorvaneAUHost] Starting with socket: " + path,
            expectedConsoleLine(),
            "[AU-UI-DIAG][env] CGSessionCopyCurrentDictionary returned NULL (no window-server session for this "
            "process)",
            "[AU-UI-DIAG][env] NSScreen count=0 activationPolicy=0",
            c.sshLine,
            "[SorvaneAUHost] Listening on " + path,
            "[SorvaneAUHost] Shutting down",
        };
        // Only host-prefixed lines are compared, so platform lines in between do not matter.
        EXPECT_EQ(hostMessages(*host), expected);
        EXPECT_EQ(host->logLines().back(), "[SorvaneAUHost] Shutting down");
        EXPECT_FALSE(exists(path)) << "socket file left behind";
    }
}

TEST(HostEntry, WindowServerSessionIsReportedWhenTheDisplayOpens) {
    // Two screens, so the NSScreen count shows the host really reads the X server.
    XServer xServer(2);
    ASSERT_FALSE(xServer.display().empty()) << "Xvfb did not start";
    TempDir dir;
    const std::string path = dir.file("host.sock");
    auto host = HostProcess::startListening(path, {{"DISPLAY", xServer.display()}});
    ASSERT_TRUE(host);
    shutDown(*host, path);

    const passwd* user = ::getpwuid(::getuid());
    ASSERT_TRUE(user);
    // The session line names the user running the tests, looked up by uid.
    EXPECT_EQ(host->countLog(std::string("[AU-UI-DIAG][env] CGSession present onConsole=1 loginDone=1 user=") +
                             user->pw_name),
              1u);
    EXPECT_EQ(host->countLog("[AU-UI-DIAG][env] NSScreen count=2 activationPolicy=0"), 1u);
    EXPECT_EQ(host->countLog("returned NULL"), 0u);
}

TEST(HostEntry, LastSocketPairWinsAndOtherArgumentsAreIgnored) {
    TempDir dir;
    const std::string first = dir.file("a"), second = dir.file("b");
    // Each case pairs the arguments with the path that must be bound; only one socket is created.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"--socket", first, "--socket", second}, second},
        {{"--verbose", "--socket", second, "extra"}, second},
        // "--socket" as a value is taken as the path, not as a new option.
        {{"--socket", "--socket", "--socket", second}, second},
    };
    for (const auto& [arguments, expectedPath] : cases) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        auto host = HostProcess::launch(arguments, kNoDisplay);
        ASSERT_TRUE(host);
        ASSERT_TRUE(host->waitForLog("[SorvaneAUHost] Listening on " + expectedPath)) << host->logText();
        EXPECT_EQ(host->countLog("[SorvaneAUHost] Starting with socket: " + expectedPath), 1u);
        EXPECT_FALSE(exists(first));
        shutDown(*host, expectedPath);
    }
}

TEST(HostEntry, SocketThatCannotBeSetUpExitsWithOne) {
    TempDir dir;
    ::mkdir(dir.file("occupied").c_str(), 0700);
    // A path that bind refuses, paired with the errno text the host logs; an empty path fails like
    // a missing directory.
    const std::vector<std::pair<std::string, std::string>> cases{
        {dir.file("missing/host.sock"), "[ControlSocket] bind() failed: No such file or directory"},
        {"", "[ControlSocket] bind() failed: No such file or directory"},
        // A directory at the path cannot be removed and blocks the address.
        {dir.file("occupied"), "[ControlSocket] bind() failed: Address already in use"},
    };
    for (const auto& [path, failureLine] : cases) {
        SCOPED_TRACE(path);
        auto host = HostProcess::launch({"--socket", path}, kNoDisplay);
        ASSERT_TRUE(host);
        EXPECT_EQ(host->waitForExit(), 1);
        EXPECT_EQ(host->countLog(failureLine), 1u) << host->logText();
        EXPECT_EQ(host->logLines().back(), "[SorvaneAUHost] Failed to start listening on socket");
        EXPECT_EQ(host->countLog("Listening on"), 0u);
    }
}

TEST(HostEntry, LeftoverFileAtThePathIsReplaced) {
    TempDir dir;
    const std::string staleSocket = dir.file("stale.sock"), plainFile = dir.file("plain.sock");
    leaveStaleSocket(staleSocket);
    // A plain file is replaced as well, not only a stale socket.
    std::ofstream(plainFile) << "left behind";
    for (const auto& path : {staleSocket, plainFile}) {
        SCOPED_TRACE(path);
        auto host = HostProcess::startListening(path, kNoDisplay);
        ASSERT_TRUE(host);
        EXPECT_TRUE(isSocket(path));
        shutDown(*host, path);
        EXPECT_FALSE(exists(path));
    }
}

TEST(HostEntry, SocketFileIsOnlyForItsOwner) {
    TempDir dir;
    const std::string path = dir.file("host.sock");
    // Even a permissive file-creation mask must not open the socket to others.
    mode_t previousMask = ::umask(0);
    auto host = HostProcess::startListening(path, kNoDisplay);
    ::umask(previousMask);
    ASSERT_TRUE(host);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // Read and write for the owner only: no group or other bits, and no setuid, setgid or sticky
    // bits.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, ::getuid());
    shutDown(*host, path);
}

TEST(HostEntry, OverlongPathIsCutToTheAddressField) {
    TempDir dir;
    const std::string path = dir.file(std::string(120, 'p'));
    // sun_path is 108 bytes, so 107 bytes of the path fit before the terminating zero.
    const std::string bound = path.substr(0, sizeof(sockaddr_un::sun_path) - 1);
    ASSERT_EQ(bound.size(), 107u);
    // Checks that the host replaces the file it actually binds, at the cut path.
    leaveStaleSocket(bound);

    auto host = HostProcess::startListening(path, kNoDisplay);
    ASSERT_TRUE(host);
    // The host logs the full path it was given, even though it bound the cut one.
    EXPECT_TRUE(host->waitForLog("[SorvaneAUHost] Listening on " + path));
    EXPECT_TRUE(isSocket(bound));
    shutDown(*host, bound);
    EXPECT_FALSE(exists(bound)) << "the socket file actually bound must go at shutdown";
}

TEST(HostEntry, SecondHostTakesOverThePath) {
    TempDir dir;
    const std::string path = dir.file("host.sock");
    auto first = HostProcess::startListening(path, kNoDisplay);
    ASSERT_TRUE(first);
    auto firstClient = HostClient::connect(path);
    ASSERT_TRUE(firstClient);
    // An unload of an id nothing loaded still answers ok, which makes it a harmless probe that the
    // connection works.
    ASSERT_EQ(firstClient->request({{"cmd", "unload"}, {"id", "x"}}), okReply());

    // The second host replaces the file, so connecting by path can no longer reach the first.
    auto second = HostProcess::startListening(path, kNoDisplay);
    ASSERT_TRUE(second);

    // New connections reach the second host; the first keeps its connection.
    auto secondClient = HostClient::connect(path);
    ASSERT_TRUE(secondClient);
    ASSERT_TRUE(second->waitForLog("[ControlSocket] Client connected"));
    EXPECT_EQ(first->countLog("[ControlSocket] Client connected"), 1u);
    EXPECT_EQ(firstClient->request({{"cmd", "unload"}, {"id", "x"}}), okReply());

    // The first host leaves the second one's socket file alone when it stops.
    EXPECT_EQ(firstClient->request({{"cmd", "shutdown"}}), okReply());
    EXPECT_EQ(first->waitForExit(), 0);
    // The first host's exit must not remove the file the second host bound.
    EXPECT_TRUE(isSocket(path));
    EXPECT_EQ(secondClient->request({{"cmd", "unload"}, {"id", "x"}}), okReply());
    auto lateClient = HostClient::connect(path);
    ASSERT_TRUE(lateClient) << "second host unreachable after the first one stopped";
    EXPECT_EQ(lateClient->request({{"cmd", "shutdown"}}), okReply());
    EXPECT_EQ(second->waitForExit(), 0);
    EXPECT_FALSE(exists(path));
}
