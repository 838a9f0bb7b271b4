// The log: one whole line per message behind the time-and-process prefix,
// whatever the number of threads writing; bursts of one message folded into
// a count; render threads that never wait for the writer.
#include <Platform/Foundation.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

// Collects what the process writes to standard error while it lives. What
// the log held back before is written out first, and the burst it was in
// ends, so that each test starts from a clean log.
class StandardErrorCapture {
public:
    // A pipe of `pipeBytes` (0: the system's size) whose reading starts at
    // once or, with `readNow` false, when startReading() is called.
    explicit StandardErrorCapture(bool readNow = true, int pipeBytes = 0) {
        NSLogFlush();
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        if (pipeBytes > 0 && fcntl(fds[1], F_SETPIPE_SZ, pipeBytes) < 0) throw std::runtime_error("F_SETPIPE_SZ");
        readEnd_ = fds[0];
        saved_ = dup(STDERR_FILENO);
        dup2(fds[1], STDERR_FILENO);
        close(fds[1]);
        if (readNow) startReading();
    }
    ~StandardErrorCapture() {
        if (saved_ >= 0) finish();
    }

    void startReading() {
        reader_ = std::thread([this] {
            char buffer[65536];
            ssize_t n;
            while ((n = read(readEnd_, buffer, sizeof buffer)) > 0) {
                std::lock_guard lock(mutex_);
                text_.append(buffer, size_t(n));
                arrived_.notify_all();
            }
        });
    }
    // Waits (within a generous bound) until `bytes` have been written and
    // not read; for a capture whose reading has not started.
    bool waitUntilUnread(int bytes) const {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        int unread = 0;
        while (ioctl(readEnd_, FIONREAD, &unread) == 0 && unread < bytes) {
            if (std::chrono::steady_clock::now() > limit) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return unread >= bytes;
    }
    // Waits (within a generous bound) until the text read so far holds `fragment`.
    bool waitForText(const std::string& fragment) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, std::chrono::seconds(30),
                                 [&] { return text_.find(fragment) != std::string::npos; });
    }
    // Writes out what the log holds back, restores standard error and
    // returns everything written meanwhile.
    std::string finish() {
        NSLogFlush();
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
        if (!reader_.joinable()) startReading();
        reader_.join();
        close(readEnd_);
        return text_;
    }

private:
    int saved_ = -1, readEnd_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::string text_;
};

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

const std::regex kPrefix(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} PlatformTests\[(\d+):(\d+)\] $)");

struct LogLine {
    std::string pid, tid, message;
};

// The prefix is checked with a pattern; the message (which may be long) is
// handed back as it is.
std::optional<LogLine> parse(const std::string& line) {
    const size_t end = line.find("] ");
    if (end == std::string::npos) return std::nullopt;
    const std::string prefix = line.substr(0, end + 2);
    std::smatch match;
    if (!std::regex_match(prefix, match, kPrefix)) return std::nullopt;
    return LogLine{match[1].str(), match[2].str(), line.substr(end + 2)};
}

// The messages of the captured lines; a line without the prefix fails the test.
std::vector<std::string> messagesOf(const std::string& text) {
    std::vector<std::string> messages;
    for (const auto& line : splitLines(text)) {
        const auto parsed = parse(line);
        EXPECT_TRUE(parsed) << line.substr(0, 120);
        if (parsed) messages.push_back(parsed->message);
    }
    return messages;
}

} // namespace

TEST(Log, OneLineBehindDateTimeProgramAndIds) {
    StandardErrorCapture capture;
    NSLog("[Tag] value %d and %s", 42, "text");
    NSLog("ends with its own line feed\n");
    NSLog("%s", "");
    const auto lines = splitLines(capture.finish());
    ASSERT_EQ(lines.size(), 3u);
    const auto first = parse(lines[0]);
    ASSERT_TRUE(first) << lines[0];
    EXPECT_EQ(first->pid, std::to_string(getpid()));
    EXPECT_EQ(first->tid, std::to_string(gettid()));
    EXPECT_EQ(first->message, "[Tag] value 42 and text");
    const auto second = parse(lines[1]);
    ASSERT_TRUE(second) << lines[1];
    EXPECT_EQ(second->message, "ends with its own line feed");
    const auto third = parse(lines[2]);
    ASSERT_TRUE(third) << lines[2];
    EXPECT_EQ(third->message, "");
}

// Long lines (several times the size the pipe takes at once) from many threads
// must still come out whole.
TEST(Log, LinesOfManyThreadsNeverInterleave) {
    constexpr int kThreads = 8, kLines = 60;
    StandardErrorCapture capture;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                const std::string body(size_t(50 + (i * 997 + t * 131) % 9000), char('a' + t));
                NSLog("thread %d line %d %s end", t, i, body.c_str());
            }
        });
    for (auto& writer : writers) writer.join();
    const auto lines = splitLines(capture.finish());
    ASSERT_EQ(lines.size(), size_t(kThreads * kLines));
    std::vector<int> next(kThreads, 0);
    for (const auto& line : lines) {
        const auto parsed = parse(line);
        ASSERT_TRUE(parsed) << line.substr(0, 120);
        int t = -1, i = -1, consumed = 0;
        ASSERT_EQ(sscanf(parsed->message.c_str(), "thread %d line %d %n", &t, &i, &consumed), 2)
            << parsed->message.substr(0, 120);
        ASSERT_TRUE(t >= 0 && t < kThreads);
        EXPECT_EQ(i, next[t]++) << "lines of one thread keep their order";
        const std::string body(size_t(50 + (i * 997 + t * 131) % 9000), char('a' + t));
        EXPECT_EQ(parsed->message.substr(size_t(consumed)), body + " end");
    }
}

// A burst of one message: what is logged, and the lines that come out.
// "<flush>" stands for NSLogFlush.
struct BurstCase {
    const char* name;
    std::vector<std::string> logged;
    std::vector<std::string> written;
};
void PrintTo(const BurstCase& c, std::ostream* out) { *out << c.name; }

class LogBurstTest : public ::testing::TestWithParam<BurstCase> {};

TEST_P(LogBurstTest, RepeatsAreWrittenOnceThenCounted) {
    StandardErrorCapture capture;
    for (const std::string& message : GetParam().logged) {
        if (message == "<flush>")
            NSLogFlush();
        else
            NSLog("%s", message.c_str());
    }
    EXPECT_EQ(messagesOf(capture.finish()), GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(
    LogBursts, LogBurstTest,
    ::testing::Values(
        BurstCase{"DistinctLines", {"a", "b", "a"}, {"a", "b", "a"}},
        BurstCase{"EndedByAnotherLine", {"a", "a", "a", "a", "b"}, {"a", "last message repeated 3 times", "b"}},
        BurstCase{"OneRepeat", {"a", "a", "b"}, {"a", "last message repeated 1 times", "b"}},
        BurstCase{"EndedByAFlush", {"a", "a", "a"}, {"a", "last message repeated 2 times"}},
        BurstCase{"OneBurstAfterAnother", {"a", "a", "b", "b", "b", "a"},
                  {"a", "last message repeated 1 times", "b", "last message repeated 2 times", "a"}},
        BurstCase{"AFlushStartsAfresh", {"a", "<flush>", "a", "a"}, {"a", "a", "last message repeated 1 times"}},
        BurstCase{"AFinalLineFeedMakesNoDifference", {"a\n", "a", "a\n"}, {"a", "last message repeated 2 times"}},
        BurstCase{"SimilarIsNotIdentical", {"a", "a ", "A"}, {"a", "a ", "A"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Nobody flushes and nothing else is logged: the log's own thread writes the
// count once the repeats have been held back for a while.
TEST(Log, ABurstThatGoesQuietIsCountedWithoutAnotherLine) {
    StandardErrorCapture capture;
    for (int i = 0; i < 5; ++i) NSLog("quiet burst");
    EXPECT_TRUE(capture.waitForText("last message repeated 4 times\n"));
    EXPECT_EQ(messagesOf(capture.finish()), (std::vector<std::string>{"quiet burst", "last message repeated 4 times"}));
}

// A line of a render thread comes out before any line logged after it, by
// any thread, and carries the render thread's id and the time it was logged.
TEST(Log, RenderThreadLinesKeepTheirPlace) {
    StandardErrorCapture capture;
    std::atomic<pid_t> renderTid{0};
    std::thread render([&] {
        renderTid = gettid();
        {
            const RenderThreadScope scope;
            EXPECT_TRUE(isRenderThread());
            for (int i = 0; i < 3; ++i) NSLog("render %d", i);
        }
        EXPECT_FALSE(isRenderThread());
        NSLog("after the scope");
    });
    render.join();
    NSLog("main thread");
    const auto lines = splitLines(capture.finish());
    std::vector<std::string> messages;
    for (const auto& line : lines) {
        const auto parsed = parse(line);
        ASSERT_TRUE(parsed) << line;
        messages.push_back(parsed->message);
        EXPECT_EQ(parsed->tid, std::to_string(parsed->message == "main thread" ? gettid() : renderTid.load()));
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"render 0", "render 1", "render 2", "after the scope", "main thread"}));
}

// With no other line to carry them, the log's own thread writes them.
TEST(Log, RenderThreadLinesAreWrittenWithoutAnotherLine) {
    StandardErrorCapture capture;
    std::thread([] {
        const RenderThreadScope scope;
        NSLog("from the render thread");
    }).join();
    EXPECT_TRUE(capture.waitForText("] from the render thread\n"));
}

TEST(Log, RenderThreadLinesAreFoldedAndCutToTheirSlot) {
    StandardErrorCapture capture;
    const std::string longMessage(300, 'x');
    std::thread([&] {
        const RenderThreadScope scope;
        for (int i = 0; i < 1000; ++i) NSLog("[Unit] not ready");
        NSLog("%s", longMessage.c_str());
    }).join();
    EXPECT_EQ(messagesOf(capture.finish()),
              (std::vector<std::string>{"[Unit] not ready", "last message repeated 999 times",
                                        std::string(239, 'x') + " [truncated]"}));
}

// Another thread holds the writer, stuck in a write to a full pipe. A render
// thread logs far more lines than the queue holds and still returns; once the
// pipe drains, the lines it queued come out in order, followed by the count
// of those that found the queue full, before anything logged later.
TEST(Log, ARenderThreadNeverWaitsForTheWriter) {
    constexpr int kPipeBytes = 4096, kRenderLines = 10000;
    StandardErrorCapture capture(/*readNow=*/false, kPipeBytes);
    const std::string stuck(3 * kPipeBytes, 's');
    std::thread holder([&] { NSLog("%s", stuck.c_str()); });
    // Once the pipe is full the holder is inside its write, holding the writer.
    ASSERT_TRUE(capture.waitUntilUnread(kPipeBytes));

    auto renderDone = std::async(std::launch::async, [] {
        const RenderThreadScope scope;
        for (int i = 0; i < kRenderLines; ++i) NSLog("render line %d", i);
    });
    const bool returned = renderDone.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    capture.startReading();
    holder.join();
    ASSERT_TRUE(returned) << "the render thread waited for the writer";
    NSLog("logged later");

    const auto messages = messagesOf(capture.finish());
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages.front(), stuck);
    EXPECT_EQ(messages.back(), "logged later");
    size_t kept = 0;
    while (1 + kept < messages.size() && messages[1 + kept] == "render line " + std::to_string(kept)) ++kept;
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, size_t(kRenderLines)) << "the queue cannot hold every line";
    ASSERT_EQ(messages.size(), kept + 3);
    EXPECT_EQ(messages[1 + kept], "[NSLog] " + std::to_string(kRenderLines - kept) +
                                      " lines logged on render threads were dropped: the queue was full");
}
