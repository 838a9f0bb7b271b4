// The one writer of the log: turns lines into "date time.millis
// program[pid:tid] message" and writes each with a single write call on
// standard error, under one lock, so that lines of different threads never
// interleave. Identical lines in a row are folded (LogBurst). Lines that
// render threads queued (RenderLogQueue) are written before any line logged
// after them on another thread, and by a thread of the writer's own, which
// looks at the queue every few milliseconds while lines come and a little
// less often when none do; the same thread closes a burst that has been held
// back for a second.
//
// Never called on a render thread: everything here may block.
#pragma once

#include "LogBurst.h"
#include "LogStamp.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

class LogWriter {
public:
    // How long the repeats of a burst may be held back before they are written.
    static constexpr std::chrono::milliseconds kBurstWindow{1000};
    // How often the writer's thread looks at the render threads' queue: soon
    // again after it found lines, backing off to the longest wait when not.
    static constexpr std::chrono::milliseconds kShortestWait{5}, kLongestWait{50};

    // Made on first use and never destroyed, so that lines logged while the
    // process ends are still written.
    static LogWriter& shared();

    // A line logged by a thread that may wait.
    void write(std::string_view message, const LogStamp& stamp);
    // Writes the queued lines and the held repeats, and ends the burst (the
    // next line is written even when it repeats the last one).
    void flush();
    // Starts the writer's own thread, once per process.
    void startThread();

private:
    LogWriter();

    // All with mutex_ held.
    size_t drainQueue();
    void emit(std::string_view message, const LogStamp& stamp);
    void writeRepeats();
    void closeBurstHeldSince(int64_t deadlineNanoseconds);
    void writeLine(const LogStamp& stamp, std::string_view message);

    void run();
    void prepareForExit();
    static void registerProcessHooks();

    std::mutex mutex_;
    LogBurst burst_;
    std::string line_;     // the line being written, kept for its capacity
    bool exiting_ = false; // after the exit flush nothing is held back any more
    std::atomic<bool> threadStarted_{false};
};
