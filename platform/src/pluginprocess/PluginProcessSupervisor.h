// Starts plugin processes and watches them, on one thread of its own that
// lives as long as the host: a process asks to die with the thread that
// started it (PR_SET_PDEATHSIG), so that thread must not be a connection's.
//
// The thread reaps every process the moment it ends (its pidfd turns
// readable), takes down whatever it left in its process group, removes its
// private directory, and passes on what it prints, line by line.
#pragma once

#include "OwnedFd.h"
#include "PluginProcess.h"

#include <functional>
#include <memory>
#include <mutex>
#include <deque>
#include <string>
#include <vector>

class PluginProcessSupervisor {
public:
    static PluginProcessSupervisor& shared();

    // Starts `program` with `arguments` (after its name), `processEnd` as its
    // descriptor 3, standard input from /dev/null, standard output and error
    // to the host's log, a fresh private directory as TMPDIR, in a process
    // group of its own, with default signal handling. Nothing, with the
    // system's reason, when it cannot be started.
    std::shared_ptr<PluginProcess> launch(const std::string& program, const std::vector<std::string>& arguments,
                                          OwnedFd processEnd, OwnedFd hostEnd, const std::string& label,
                                          std::string* error);

private:
    struct Watch;

    PluginProcessSupervisor();
    void run();
    // Runs work on the supervisor's thread and waits for it.
    void perform(const std::function<void()>& work);
    std::shared_ptr<PluginProcess> start(const std::string& program, const std::vector<std::string>& arguments,
                                         OwnedFd processEnd, OwnedFd hostEnd, const std::string& label,
                                         std::string* error);
    void reap(Watch& watch);
    void readOutput(Watch& watch);
    void forget(Watch& watch);

    OwnedFd epoll_, wake_;
    std::mutex mutex_;
    std::deque<std::function<void()>> work_;
    // Supervisor thread only.
    std::vector<std::unique_ptr<Watch>> watches_;
};
