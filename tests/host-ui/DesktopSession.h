// A desktop for the editor-window tests: one private X server and one private
// session bus (which starts the accessibility bus on demand), shared by every
// test of the process and ended when the process ends. The test process
// itself is pointed at both, so that it can read the accessibility tree and
// synthesise pointer clicks on that display.
#pragma once

#include "HostProcess.h"

#include <sys/types.h>

#include <memory>
#include <string>

namespace uitest {

// Screen size of the private X server.
inline constexpr int kScreenWidth = 1280;
inline constexpr int kScreenHeight = 800;

class DesktopSession {
public:
    // Started on first use; nothing started when the X server cannot start.
    static DesktopSession& shared();
    ~DesktopSession();

    bool ready() const { return !display().empty() && !busAddress_.empty(); }
    const std::string& display() const { return xServer_->display(); }
    const std::string& busAddress() const { return busAddress_; }

    // What a host started on this desktop needs: the display, the session
    // bus, and the test units installed.
    hosttest::Environment hostEnvironment() const;

private:
    DesktopSession();
    void startSessionBus();

    hosttest::TempDir runtimeDir_;
    std::unique_ptr<hosttest::XServer> xServer_;
    pid_t busPid_ = -1;
    std::string busAddress_;
};

// Environment of a host that has no display at all.
hosttest::Environment headlessEnvironment();

// Runs a program found on PATH with these arguments and waits for it; its
// exit status, or -1 when it could not run. Standard output is returned in
// `output` when given.
int runProgram(const std::vector<std::string>& arguments, std::string* output = nullptr);

// A click of the first pointer button at a point of the screen, through
// xdotool (the X server's test extension).
bool clickAt(int x, int y);

// The X windows of a process, as xdotool lists them.
std::string windowsOf(pid_t pid);

// Resident memory of a process, in KiB (0 when it cannot be read).
long residentKilobytes(pid_t pid);

}  // namespace uitest
