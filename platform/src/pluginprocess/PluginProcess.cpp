/*
 * Tracks one plugin process from the host's side, with one mutex guarding the error, the label and
 * the held output. The first call to fail records the error, sets the lock-free failed flag, and
 * wakes a render thread waiting in the shared block. The supervisor thread calls ended to log the
 * end, record the failure and signal waiters. Output bytes are cut into lines of at most
 * kLongestLine bytes. Lines that arrive before setLabel are queued, and the queue is flushed by
 * setLabel or outputEnded. Every logged line has its control characters escaped first.
 */
#include "PluginProcess.h"

#include <Platform/AudioTypes.h>

#include <sys/syscall.h>

#include <cstring>

namespace {

// Lines kept while the instance has no name yet, and the longest line: a
// plugin that prints without end neither fills the host's memory nor
// holds back the log.
constexpr size_t kMostWaitingLines = 256;
// A longer line is cut into pieces of this size: 10000 bytes with no newline are logged as 4096
// bytes, then 4096, then the last 1808 once a newline or outputEnded arrives.
constexpr size_t kLongestLine = 4096;

// Control characters (below 0x20, and 0x7F) as \n, \r, \t or \xHH, so that
// nothing a plugin prints starts a log line of its own.
std::string escaped(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes 0x80 and above pass through unchanged; only 0x00 to 0x1F and 0x7F are escaped.
        if (byte >= 0x20 && byte != 0x7F) {
            result.push_back(c);
            continue;
        }
        switch (c) {
        case '\n': result += "\\n"; break;
        case '\r': result += "\\r"; break;
        case '\t': result += "\\t"; break;
        default:
            result += "\\x";
            // The high nibble comes first, so byte 0x1B becomes \x1B.
            result.push_back(kHex[byte >> 4]);
            result.push_back(kHex[byte & 0xF]);
        }
    }
    return result;
}

}  // namespace

PluginProcess::PluginProcess(pid_t pid, OwnedFd pidfd, OwnedFd control, std::string privateDirectory,
                             std::string label)
    : pid_(pid),
      pidfd_(std::move(pidfd)),
      control_(std::move(control)),
      privateDirectory_(std::move(privateDirectory)),
      label_(std::move(label)) {}

void PluginProcess::attachBlock(PluginProcessBlockMapping mapping) {
    std::lock_guard lock(mutex_);
    block_ = std::move(mapping);
}

NSErrorPtr PluginProcess::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

OSStatus PluginProcess::failureStatus() const {
    std::lock_guard lock(mutex_);
    return failureStatus_;
}

void PluginProcess::fail(OSStatus status, std::string description) {
    PluginProcessBlock* block;
    {
        std::lock_guard lock(mutex_);
        // Only the first failure is recorded, so the InstanceInvalidated from a later end cannot
        // replace a timeout.
        if (failure_) return;
        failure_ = makeError(NSOSStatusErrorDomain, status, std::move(description));
        failureStatus_ = status;
        failed_.store(true, std::memory_order_release);
        // The block pointer is read under the lock, but the wake happens after the lock is
        // released.
        block = block_.block();
    }
    // A render waiting for its answer wakes up and finds the failure.
    if (block) {
        // Writing kEnded into the answer word and waking its futex releases a render thread that
        // is blocked on that word.
        block->answer.store(PluginProcessBlock::kEnded, std::memory_order_seq_cst);
        pluginprocessfutex::wake(block->answer);
    }
}

void PluginProcess::stopUnanswered(std::chrono::milliseconds deadline) {
    // Failing before the kill makes the timeout the recorded error; the end that the kill causes
    // then finds failure_ already set.
    fail(kAudioComponentErr_InstanceTimedOut, "Plugin process did not answer within " +
                                                  std::to_string(deadline.count()) + " ms; it was stopped");
    kill();
}

void PluginProcess::kill() {
    // The pidfd names this process even once its pid is free again.
    ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
}

std::string PluginProcess::describeEnd(const siginfo_t& info) {
    // Any si_code other than CLD_EXITED is treated as an end by signal, with si_status as the
    // signal number.
    if (info.si_code == CLD_EXITED) return "exit status " + std::to_string(info.si_status);
    const char* name = ::strsignal(info.si_status);
    return "signal " + std::to_string(info.si_status) + " (" + (name ? name : "unknown signal") + ")";
}

void PluginProcess::ended(const siginfo_t& info) {
    const std::string how = describeEnd(info);
    const bool normal = info.si_code == CLD_EXITED && info.si_status == 0;
    // An expected end is left out of the log only when it was exit status 0; a crash during an
    // expected shutdown is still logged.
    if (!endExpected_.load() || !normal) {
        std::string label;
        {
            std::lock_guard lock(mutex_);
            label = label_;
        }
        NSLog("[PluginProcess] %s: process %d ended: %s", escaped(label).c_str(), int(pid_), how.c_str());
    }
    fail(kAudioComponentErr_InstanceInvalidated, "Plugin process ended: " + how);
    {
        // ended_ is set under the mutex, so a waiter cannot test the predicate and then miss the
        // notify_all that follows.
        std::lock_guard lock(mutex_);
        ended_.store(true, std::memory_order_release);
    }
    endedChanged_.notify_all();
}

bool PluginProcess::waitUntilEnded(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    // Returns false if the deadline passes before ended sets the flag.
    return endedChanged_.wait_until(lock, deadline, [&] { return ended_.load(); });
}

// ---------------------------------------------------------------------------
// Output

void PluginProcess::setLabel(std::string label) {
    std::deque<std::string> waiting;
    size_t dropped;
    {
        std::lock_guard lock(mutex_);
        label_ = std::move(label);
        named_ = true;
        // Queued lines are moved out under the lock and logged after it is released, so logging
        // never holds mutex_.
        waiting.swap(waitingLines_);
        dropped = std::exchange(droppedLines_, 0);
        // label was moved into label_, so a copy is taken here for logging outside the lock.
        label = label_;
    }
    for (const auto& line : waiting) logLine(label, line);
    if (dropped) logLine(label, "(" + std::to_string(dropped) + " more lines were dropped)");
}

void PluginProcess::output(std::string_view bytes) {
    while (!bytes.empty()) {
        const size_t end = bytes.find('\n');
        // Takes bytes up to the next newline, but no more than the room left in partialLine_. With
        // 4000 bytes buffered and 500 arriving without a newline, 96 are taken, a 4096-byte line
        // is emitted, and the loop continues with the remaining 404.
        const size_t take = std::min(end == std::string_view::npos ? bytes.size() : end, kLongestLine - partialLine_.size());
        partialLine_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        const bool newline = !bytes.empty() && bytes.front() == '\n';
        // The newline itself is consumed and never stored in the line.
        if (newline) bytes.remove_prefix(1);
        if (newline || partialLine_.size() >= kLongestLine) emitLine(std::exchange(partialLine_, {}));
    }
}

void PluginProcess::outputEnded() {
    // A final line with no newline is still emitted when output stops.
    if (!partialLine_.empty()) emitLine(std::exchange(partialLine_, {}));
    std::deque<std::string> waiting;
    size_t dropped;
    std::string label;
    {
        std::lock_guard lock(mutex_);
        // Once named, every line has already been logged directly, so nothing waits in the queue.
        if (named_) return;
        waiting.swap(waitingLines_);
        dropped = std::exchange(droppedLines_, 0);
        label = label_;
    }
    // With no name ever given, the queued lines are logged under label_, which is still the label
    // passed to the constructor.
    for (const auto& line : waiting) logLine(label, line);
    if (dropped) logLine(label, "(" + std::to_string(dropped) + " more lines were dropped)");
}

void PluginProcess::emitLine(std::string line) {
    // A line feed's carriage return belongs to the line ending.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string label;
    {
        std::lock_guard lock(mutex_);
        // Until named, up to kMostWaitingLines lines are held; beyond that only a count is kept,
        // which is later logged as one summary line.
        if (!named_) {
            if (waitingLines_.size() < kMostWaitingLines)
                waitingLines_.push_back(std::move(line));
            else
                ++droppedLines_;
            return;
        }
        label = label_;
    }
    logLine(label, line);
}

void PluginProcess::logLine(const std::string& label, const std::string& line) {
    // Both the label and the line are escaped, so neither can start a separate log line.
    NSLog("[plugin %s] %s", escaped(label).c_str(), escaped(line).c_str());
}
