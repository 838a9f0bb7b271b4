/*
 * Log lines are written to standard error under one mutex, each behind a time, program, process
 * and thread prefix unless that prefix is turned off. Every path first drains the render-thread
 * queue, so queued lines come out before the line being written. All lines pass through emit,
 * which folds repeats with LogBurst. A detached thread started by startThread drains the queue
 * periodically and writes bursts held longer than kBurstWindow. Exit and fork hooks are registered
 * on first use of shared().
 */
#include "LogWriter.h"

#include "LogLinePrefix.h"
#include "RenderLogQueue.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

namespace {

constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;

std::atomic<bool> linesPrefixed{true};

void appendPrefix(std::string& line, const LogStamp& stamp) {
    if (!linesPrefixed.load(std::memory_order_relaxed)) return;
    const time_t seconds = time_t(stamp.unixNanoseconds / kNanosecondsPerSecond);
    // For example, 5'123'456'789 ns gives 5 seconds and 123 milliseconds.
    const long millis = long(stamp.unixNanoseconds / 1'000'000 % 1000);
    struct tm local {};
    localtime_r(&seconds, &local);
    char date[32];
    strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
    char prefix[160];
    const int length = snprintf(prefix, sizeof prefix, "%s.%03ld %s[%d:%ld] ", date, millis,
                                program_invocation_short_name, int(getpid()), stamp.threadId);
    // snprintf returns the length it would have written, so clamping to the buffer keeps a cut
    // prefix from reading past it.
    if (length > 0) line.append(prefix, std::min(size_t(length), sizeof prefix - 1));
}

std::string droppedLinesMessage(uint64_t count) {
    return "[NSLog] " + std::to_string(count) + " lines logged on render threads were dropped: the queue was full";
}

// A line that ends in a line feed gets no second one.
std::string_view withoutFinalLineFeed(std::string_view message) {
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    return message;
}

} // namespace

void setLogLinePrefixed(bool prefixed) { linesPrefixed.store(prefixed); }

LogWriter& LogWriter::shared() {
    // The writer is never deleted, so it stays usable from the atexit handler and the fork hooks.
    static LogWriter* const writer = [] {
        auto* made = new LogWriter();
        registerProcessHooks();
        return made;
    }();
    return *writer;
}

LogWriter::LogWriter() { line_.reserve(512); }

// At exit the held lines are written; a child made by fork gets a usable
// lock (taken around the fork, so that no other thread held it) and no
// writer thread (threads do not survive a fork).
void LogWriter::registerProcessHooks() {
    std::atexit([] { shared().prepareForExit(); });
    // Locking before the fork and unlocking in the parent means no other thread holds the mutex at
    // the moment the child is made.
    pthread_atfork([] { shared().mutex_.lock(); }, [] { shared().mutex_.unlock(); },
                   [] {
                       LogWriter& writer = shared();
                       writer.mutex_.unlock();
                       // Clearing this lets the child's next startThread start a writer thread of
                       // its own.
                       writer.threadStarted_.store(false, std::memory_order_relaxed);
                       LogStamp::forgetThreadId();
                   });
}

void LogWriter::write(std::string_view message, const LogStamp& stamp) {
    std::lock_guard lock(mutex_);
    drainQueue();
    emit(withoutFinalLineFeed(message), stamp);
}

void LogWriter::flush() {
    std::lock_guard lock(mutex_);
    drainQueue();
    writeRepeats();
    burst_.end();
}

void LogWriter::prepareForExit() {
    std::lock_guard lock(mutex_);
    drainQueue();
    writeRepeats();
    burst_.end();
    exiting_ = true;
}

void LogWriter::startThread() {
    // The exchange lets only the first caller start the thread.
    if (threadStarted_.exchange(true, std::memory_order_acq_rel)) return;
    // Detached: it holds nothing that the end of the process must wait for.
    std::thread([this] { run(); }).detach();
}

void LogWriter::run() {
    auto wait = kLongestWait;
    for (;;) {
        std::this_thread::sleep_for(wait);
        size_t written;
        {
            std::lock_guard lock(mutex_);
            written = drainQueue();
            // Repeats held for longer than kBurstWindow are written now, even though the burst
            // goes on.
            closeBurstHeldSince(LogStamp::now().unixNanoseconds -
                                std::chrono::duration_cast<std::chrono::nanoseconds>(kBurstWindow).count());
        }
        // After a round that wrote lines the thread waits kShortestWait; each idle round doubles
        // the wait, up to kLongestWait.
        wait = written ? kShortestWait : std::min(wait * 2, kLongestWait);
    }
}

size_t LogWriter::drainQueue() {
    RenderLogQueue& queue = RenderLogQueue::shared();
    const size_t drained = queue.drain([this](const RenderLogQueue::Line& line) {
        // Lines dropped before this one are reported first, under its stamp.
        if (line.droppedBefore) emit(droppedLinesMessage(line.droppedBefore), line.stamp);
        if (!line.truncated) {
            emit(withoutFinalLineFeed(line.message()), line.stamp);
        } else {
            std::string cut(line.message());
            cut += " [truncated]";
            emit(cut, line.stamp);
        }
    });
    // Drops counted after the last queued line are reported under the current time.
    if (const uint64_t dropped = queue.takeDropped()) emit(droppedLinesMessage(dropped), LogStamp::now());
    // run uses the number drained to choose its next wait.
    return drained;
}

void LogWriter::emit(std::string_view message, const LogStamp& stamp) {
    // After prepareForExit nothing is folded: each line is written at once, since no later flush
    // would write held repeats.
    if (!exiting_ && burst_.fold(message, stamp)) return;
    writeRepeats();
    writeLine(stamp, message);
    // The written line becomes the burst's message, so later copies of it are counted.
    burst_.start(message);
}

void LogWriter::writeRepeats() {
    if (const auto repeats = burst_.takeRepeats()) writeLine(repeats->lastStamp, repeats->line());
}

void LogWriter::closeBurstHeldSince(int64_t deadlineNanoseconds) {
    const int64_t since = burst_.heldSince();
    // A heldSince of 0 means no repeats are held.
    if (since != 0 && since <= deadlineNanoseconds) writeRepeats();
}

// One write call carries the whole line. Only a descriptor that takes the
// line in pieces (a full pipe) needs more, and the lock keeps any other
// line from coming between them.
void LogWriter::writeLine(const LogStamp& stamp, std::string_view message) {
    line_.clear();
    appendPrefix(line_, stamp);
    line_.append(message);
    line_ += '\n';
    size_t done = 0;
    while (done < line_.size()) {
        const ssize_t n = ::write(STDERR_FILENO, line_.data() + done, line_.size() - done);
        // A write interrupted by a signal is retried; any other error, or a write of zero bytes,
        // abandons the rest of the line.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += size_t(n);
    }
}
