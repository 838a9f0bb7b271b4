/*
 * Sets up one shared X desktop for the UI tests, plus the small tools they use on it. The
 * singleton starts an X server at the tests' screen size. It points this process's DISPLAY and XDG
 * directories at that server and a private runtime directory, then starts a session bus and
 * exports its address. hostEnvironment hands the same values to a host process, so its
 * accessibility tree can be reached on that bus. headlessEnvironment drops the display variables
 * instead. runProgram runs external tools for windowsOf and clickAt.
 */
#include "DesktopSession.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace uitest {

namespace {

// Reads one byte at a time up to a newline, end of file or a failed read, leaving out the newline.
std::string readLineFrom(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
}

}  // namespace

// The function-local static is built on first use and destroyed at exit, which is when the bus is
// stopped.
DesktopSession& DesktopSession::shared() {
    static DesktopSession session;
    return session;
}

DesktopSession::DesktopSession()
    : xServer_(std::make_unique<hosttest::XServer>(
          1, std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24")) {
    // Without a display nothing else is set up, so busAddress_ stays empty.
    if (display().empty()) return;
    ::setenv("DISPLAY", display().c_str(), 1);
    // Sockets and caches of the desktop's services (the accessibility bus)
    // stay in a directory of the test's own.
    ::setenv("XDG_RUNTIME_DIR", runtimeDir_.path().c_str(), 1);
    ::setenv("XDG_CACHE_HOME", runtimeDir_.file("cache").c_str(), 1);
    startSessionBus();
}

// The bus prints its address once it accepts connections; services it
// starts (the accessibility bus launcher) inherit this process's DISPLAY and
// runtime directory.
void DesktopSession::startSessionBus() {
    int addressPipe[2];
    // The daemon is told to print its address on descriptor 3.
    if (::pipe2(addressPipe, O_CLOEXEC) != 0) return;
    busPid_ = hosttest::spawnHelper({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"},
                                    addressPipe[1]);
    ::close(addressPipe[1]);
    if (busPid_ > 0) busAddress_ = readLineFrom(addressPipe[0]);
    ::close(addressPipe[0]);
    // The variable is only set when an address was read.
    if (!busAddress_.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", busAddress_.c_str(), 1);
}

DesktopSession::~DesktopSession() {
    // The daemon is sent SIGTERM and then reaped.
    if (busPid_ > 0) {
        ::kill(busPid_, SIGTERM);
        ::waitpid(busPid_, nullptr, 0);
    }
}

hosttest::Environment DesktopSession::hostEnvironment() const {
    return {{"DISPLAY", display()},
            {"DBUS_SESSION_BUS_ADDRESS", busAddress_},
            {"XDG_RUNTIME_DIR", runtimeDir_.path().string()},
            {"XDG_CACHE_HOME", runtimeDir_.file("cache")},
            {"NO_AT_BRIDGE", std::nullopt},
            {"AU_COMPONENT_PATH", std::string(SORVANE_TEST_UNITS_DIR)}};
}

hosttest::Environment headlessEnvironment() {
    return {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt},
            {"AU_COMPONENT_PATH", std::string(SORVANE_TEST_UNITS_DIR)}};
}

// Returns -1 when the program cannot be run, has no exit status or reports a negative one. Its
// error output is echoed, and its standard output is kept only when output is given.
int runProgram(const std::vector<std::string>& arguments, std::string* output) {
    const hosttest::TempDir outputs;
    testsupport::ProgramRun run;
    try {
        run = testsupport::runProgram(arguments, {}, outputs.path());
    } catch (const std::runtime_error&) {
        return -1;
    }
    if (!run.err.empty()) std::cerr << run.err;
    if (output) *output = run.out;
    return run.status && *run.status >= 0 ? *run.status : -1;
}

std::string windowsOf(pid_t pid) {
    std::string windows;
    runProgram({"xdotool", "search", "--pid", std::to_string(pid)}, &windows);
    return windows;
}

// "mousemove --sync" waits for the pointer to move, and waits long when it
// is at that point already (where an earlier test left it).
bool clickAt(int x, int y) {
    std::string location;
    runProgram({"xdotool", "getmouselocation", "--shell"}, &location);
    // The shell output begins with "X=…\nY=…\n"; only when the pointer is already exactly there is
    // it clicked without moving.
    if (location.find("X=" + std::to_string(x) + "\nY=" + std::to_string(y) + "\n") == 0)
        return runProgram({"xdotool", "click", "1"}) == 0;
    return runProgram({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"}) == 0;
}

// Returns the VmRSS figure in kilobytes, or 0 when the process or the line is gone. For example,
// "VmRSS:\t  12345 kB" gives 12345.
long residentKilobytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) != 0) continue;
        std::istringstream fields(line.substr(6));
        long kilobytes = 0;
        fields >> kilobytes;
        return kilobytes;
    }
    return 0;
}

}  // namespace uitest
