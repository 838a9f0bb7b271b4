// One running plugin process as the host sees it: its pid and pidfd, the
// host's end of its control socket, its shared block, what went wrong with
// it, and what it prints.
//
// Threads: the supervisor's thread records the process's end and hands over
// its output; the unit's render thread reads `failed()` (lock-free) and the
// block; any thread may fail or stop the process. The first failure stays:
// a process stopped for not answering is not reported again as killed.
#pragma once

#include "OwnedFd.h"
#include "PluginProcessBlock.h"

#include <Platform/Foundation.h>

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

class PluginProcess {
public:
    PluginProcess(pid_t pid, OwnedFd pidfd, OwnedFd control, std::string privateDirectory, std::string label);
    PluginProcess(const PluginProcess&) = delete;
    PluginProcess& operator=(const PluginProcess&) = delete;

    pid_t pid() const { return pid_; }
    int pidfd() const { return pidfd_.get(); }
    int controlSocket() const { return control_.get(); }
    // The directory given to the process as its TMPDIR; removed once it has ended.
    const std::string& privateDirectory() const { return privateDirectory_; }

    // The shared block, attached once before the first render; the
    // process's end wakes a host waiting in it.
    void attachBlock(PluginProcessBlockMapping mapping);
    PluginProcessBlock* block() const { return block_.block(); }
    int blockFd() const { return block_.fd(); }

    // --- Failure -------------------------------------------------------------
    bool failed() const { return failed_.load(std::memory_order_acquire); }
    // Nothing while the process works; else the error every request gets
    // (NSOSStatusErrorDomain, kAudioComponentErr_InstanceInvalidated when it
    // ended, kAudioComponentErr_InstanceTimedOut when it was stopped).
    NSErrorPtr failure() const;
    OSStatus failureStatus() const;
    // Kills a process that did not answer within `deadline` and fails with
    // "Plugin process did not answer within N ms; it was stopped".
    void stopUnanswered(std::chrono::milliseconds deadline);
    // Kills the process without failing it (the host is done with it).
    void kill();

    // --- End (supervisor thread) -------------------------------------------
    // The process has ended and been reaped: fails with "Plugin process
    // ended: signal 11 (Segmentation fault)" (or "exit status 3") unless it
    // failed before, and wakes whoever waits for it.
    void ended(const siginfo_t& info);
    bool hasEnded() const { return ended_.load(std::memory_order_acquire); }
    // Waits until the process has ended and been reaped; whether it has.
    bool waitUntilEnded(std::chrono::steady_clock::time_point deadline);
    // The host asked the process to end: its end is logged only when abnormal.
    void expectEnd() { endExpected_.store(true); }

    // --- Output --------------------------------------------------------------
    // What the process prints reaches the log one line at a time, as
    // "[plugin <label>] <line>" with control characters escaped. Lines that
    // come before the host names the instance (its context name) wait for the
    // name, or for the process's end.
    void setLabel(std::string label);
    void output(std::string_view bytes);  // supervisor thread
    void outputEnded();                   // supervisor thread

    // "signal 11 (Segmentation fault)", "exit status 3".
    static std::string describeEnd(const siginfo_t& info);

private:
    void fail(OSStatus status, std::string description);
    void emitLine(std::string line);
    void logLine(const std::string& label, const std::string& line);

    const pid_t pid_;
    OwnedFd pidfd_, control_;
    const std::string privateDirectory_;
    PluginProcessBlockMapping block_;

    mutable std::mutex mutex_;  // failure_, label state, output
    std::condition_variable endedChanged_;
    std::atomic<bool> failed_{false}, ended_{false}, endExpected_{false};
    NSErrorPtr failure_;
    OSStatus failureStatus_ = 0;

    std::string label_;        // the component's identifier until named
    bool named_ = false;
    std::deque<std::string> waitingLines_;
    size_t droppedLines_ = 0;
    std::string partialLine_;
};
