/*
 * Test-side helpers for driving the host binary. HostProcess spawns it with standard output and
 * standard error piped to a reader thread that splits the output into log messages. HostClient
 * talks to the host's Unix-domain socket, one newline-terminated JSON line per request and per
 * reply. XServer and SmallFileSystem give tests a virtual display and a small tmpfs. waitForLog
 * and waitForExit block on the condition variable the reader thread signals under mutex_, each for
 * at most kWaitLimitMs; the destructor stops a host that is still running and joins the reader.
 */
#include "HostProcess.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace hosttest {

// A non-empty SORVANE_TEST_HOST_BINARY in the environment overrides the built-in binary path; an
// empty value counts as unset.
std::string hostBinaryPath() {
    const char* other = std::getenv("SORVANE_TEST_HOST_BINARY");
    return other && *other ? other : SORVANE_AU_HOST_BINARY;
}

// ---------------------------------------------------------------------------

SmallFileSystem::SmallFileSystem(size_t bytes) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    // Mounting a tmpfs needs root; on failure, errno's text goes into skipReason_ and mounted_
    // stays false, so the destructor does nothing.
    if (::mount("tmpfs", mountPoint_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
        mounted_ = true;
        return;
    }
    skipReason_ = "cannot mount a small tmpfs (" + std::string(std::strerror(errno)) +
                  "); the full-disk cases need root, as in CI";
}

SmallFileSystem::~SmallFileSystem() {
    // MNT_DETACH unmounts lazily even while files there are still open; a failure is reported
    // against the current test rather than thrown from a destructor.
    if (mounted_ && ::umount2(mountPoint_.c_str(), MNT_DETACH) != 0)
        ADD_FAILURE() << "umount " << mountPoint_ << ": " << std::strerror(errno);
}

// ---------------------------------------------------------------------------

pid_t spawnHelper(const std::vector<std::string>& arguments, int descriptor3) {
    // The pointer array is built before fork, so the child needs no allocation before exec.
    std::vector<std::string> argv = arguments;
    auto argvPointers = testsupport::nullTerminated(argv);
    // Read before fork so the child can tell whether this process died before the death signal was
    // armed.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    // In the parent: the child's pid, or -1 when fork failed.
    if (pid != 0) return pid < 0 ? -1 : pid;
    // Only async-signal-safe calls from here to exec.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent exited between fork and prctl, no death signal would ever arrive; the
    // reparented child exits with 127 instead.
    if (::getppid() != parent) ::_exit(127);
    // dup2 clears close-on-exec on the copy, so descriptor 3 survives exec even though the pipe
    // was made with O_CLOEXEC.
    if (descriptor3 >= 0) ::dup2(descriptor3, 3);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::execvp(argvPointers[0], argvPointers.data());
    ::_exit(127);
}

// If the pipe or the spawn fails, or Xvfb writes no number, display_ stays empty, which the tests
// read as "Xvfb did not start".
XServer::XServer(int screens, const std::string& geometry) {
    int displayPipe[2];
    if (::pipe2(displayPipe, O_CLOEXEC) != 0) return;
    // -noreset: by default the server resets whenever its last client goes,
    // and a connection opened during a reset is refused.
    std::vector<std::string> argv{"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset"};
    // Screens are numbered from 0 to screens-1, all with the same geometry.
    for (int screen = 0; screen < screens; ++screen)
        argv.insert(argv.end(), {"-screen", std::to_string(screen), geometry});
    // Closing our write end right after the spawn lets the read below see end of file if Xvfb
    // exits without writing a number.
    pid_ = spawnHelper(argv, displayPipe[1]);
    ::close(displayPipe[1]);
    if (pid_ < 0) {
        ::close(displayPipe[0]);
        return;
    }
    // Xvfb writes the display number once it accepts connections.
    std::string number;
    // Reads one byte at a time up to the newline; for example, "2\n" gives the display ":2".
    char c;
    while (::read(displayPipe[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(displayPipe[0]);
    if (!number.empty()) display_ = ":" + number;
}

XServer::~XServer() {
    // A failed spawn leaves pid_ at -1, and there is then nothing to stop.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
}

// ---------------------------------------------------------------------------

namespace {

// The message part of a log line: what follows the "program[pid:tid] " prefix.
std::string messageOf(const std::string& line) {
    // Cuts at the first "] "; for example, "host[12:34] Listening on x" gives "Listening on x",
    // and a line without "] " is kept whole.
    auto end = line.find("] ");
    return end == std::string::npos ? line : line.substr(end + 2);
}

// The log folds a burst of one message into the message and a count; the
// lines are kept as they were logged.
void appendLogged(std::vector<std::string>& lines, std::string message) {
    unsigned long repeats = 0;
    char end = 0;
    // sscanf returns 1 only when no character follows "times"; a trailing one fills end and makes
    // the result 2. So "last message repeated 3 times" appends three copies of the previous line,
    // and with no earlier line the text is kept as a message.
    if (!lines.empty() && std::sscanf(message.c_str(), "last message repeated %lu times%c", &repeats, &end) == 1) {
        const std::string repeated = lines.back();
        lines.insert(lines.end(), repeats, repeated);
        return;
    }
    lines.push_back(std::move(message));
}

}  // namespace

std::unique_ptr<HostProcess> HostProcess::launch(const std::vector<std::string>& arguments,
                                                 const Environment& environment) {
    // One pipe takes both stdout and stderr; O_CLOEXEC keeps these ends out of any other child
    // spawned in the meantime.
    int logPipe[2];
    if (::pipe2(logPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed: " << std::strerror(errno);
        return nullptr;
    }

    std::vector<std::string> argv{hostBinaryPath()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto envp = testsupport::environmentWith(environment);
    auto argvPointers = testsupport::nullTerminated(argv);
    auto envPointers = testsupport::nullTerminated(envp);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input comes from /dev/null, so the host never reads the test's terminal.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, logPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, logPipe[1], STDERR_FILENO);

    // Created before the spawn, so posix_spawn writes pid_ straight into the object.
    std::unique_ptr<HostProcess> process(new HostProcess());
    int error = ::posix_spawn(&process->pid_, argv[0].c_str(), &actions, nullptr, argvPointers.data(),
                              envPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(logPipe[1]);
    if (error != 0) {
        ::close(logPipe[0]);
        ADD_FAILURE() << "could not start " << argv[0] << ": " << std::strerror(error);
        return nullptr;
    }
    // The reader thread owns logPipe[0] and closes it. The raw pointer stays valid because the
    // destructor and waitForExit join the thread before the object goes.
    process->logReader_ = std::thread([p = process.get(), fd = logPipe[0]] { p->readLog(fd); });
    return process;
}

std::unique_ptr<HostProcess> HostProcess::startListening(const std::string& socketPath,
                                                         const Environment& environment) {
    auto process = launch({"--socket", socketPath}, environment);
    if (!process) return nullptr;
    // Returns null with a test failure when the listening line does not appear before the log ends
    // or the limit passes.
    if (!process->waitForLog("[SorvaneAUHost] Listening on ")) {
        ADD_FAILURE() << "host did not start listening; log:\n" << process->logText();
        return nullptr;
    }
    return process;
}

HostProcess::~HostProcess() {
    // The process must be gone before the join, since the reader only stops when the pipe closes.
    if (!hasExited()) {
        kill();
        waitForExit();
    }
    if (logReader_.joinable()) logReader_.join();
    // HasFailure covers the running test, so the host log is printed only for failing tests.
    if (::testing::Test::HasFailure()) std::cerr << "--- host log (pid " << pid_ << ") ---\n" << logText();
}

void HostProcess::readLog(int fd) {
    std::string partial;
    char buffer[4096];
    for (;;) {
        ssize_t count = ::read(fd, buffer, sizeof buffer);
        // Retries after a signal; end of file or any other error stops the loop.
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        partial.append(buffer, size_t(count));
        size_t lineFeed;
        // Complete lines move into lines_ under the lock, and waiters are woken once per chunk
        // read.
        std::lock_guard lock(mutex_);
        while ((lineFeed = partial.find('\n')) != std::string::npos) {
            appendLogged(lines_, messageOf(partial.substr(0, lineFeed)));
            partial.erase(0, lineFeed + 1);
        }
        changed_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    // A final line without a newline is still kept.
    if (!partial.empty()) appendLogged(lines_, messageOf(partial));
    // Lets waiters stop at once instead of running out the limit.
    logEnded_ = true;
    changed_.notify_all();
}

std::vector<std::string> HostProcess::logLines() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so callers iterate without holding the lock.
    return lines_;
}

std::string HostProcess::logText() const {
    std::string text;
    for (const auto& line : logLines()) text += line + "\n";
    return text;
}

bool HostProcess::waitForLog(std::string_view fragment, size_t count) {
    std::unique_lock lock(mutex_);
    // checked and matches persist across wake-ups, so each line is scanned once; each line counts
    // at most once toward count.
    size_t checked = 0, matches = 0;
    auto found = [&] {
        for (; checked < lines_.size() && matches < count; ++checked)
            if (lines_[checked].find(fragment) != std::string::npos) ++matches;
        return matches >= count;
    };
    // Stops on a match, at the end of the log, or after kWaitLimitMs; found() runs again because
    // the wait's result does not say which.
    changed_.wait_for(lock, std::chrono::milliseconds(kWaitLimitMs), [&] { return found() || logEnded_; });
    return found();
}

size_t HostProcess::countLog(std::string_view fragment) const {
    size_t count = 0;
    for (const auto& line : logLines())
        if (line.find(fragment) != std::string::npos) ++count;
    return count;
}

int HostProcess::waitForExit() {
    // Caches the status after the first reap, so later calls, the destructor's included, never
    // call waitpid on a reused pid.
    if (exitStatus_) return *exitStatus_;
    // The log ends when the process (and every child that inherited its
    // standard error) has gone.
    {
        // Waits for the log to end first, so every line is in lines_ before the status is
        // returned.
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(kWaitLimitMs), [&] { return logEnded_; });
    }
    int status = 0;
    bool lost = false;
    const bool ended = waitUntil([&] {
        const pid_t result = ::waitpid(pid_, &status, WNOHANG);
        // Any waitpid failure other than EINTR (for example, ECHILD) means the child cannot be
        // reaped here; -1 is then returned and nothing is cached.
        lost = result < 0 && errno != EINTR;
        return result == pid_ || lost;
    });
    if (lost) return -1;
    if (!ended) {
        ADD_FAILURE() << "host " << pid_ << " did not exit";
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        exitStatus_ = -1;
        return -1;
    }
    // A death by signal maps to 128 plus the signal number; for example, SIGKILL (9) gives 137.
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (logReader_.joinable()) logReader_.join();
    return *exitStatus_;
}

void HostProcess::kill() {
    // Does nothing once the host has been seen to exit.
    if (!hasExited()) ::kill(pid_, SIGKILL);
}

// ---------------------------------------------------------------------------

std::unique_ptr<HostClient> HostClient::connect(const std::string& socketPath) {
    // SOCK_CLOEXEC keeps this connection out of hosts spawned later, so another process holding it
    // cannot hide the host's close.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Paths longer than 107 bytes are cut to the address field, as leaveStaleSocket does in the
    // tests.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    // Fails for a missing file or for a socket with no listener; the caller gets null.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<HostClient>(new HostClient(fd));
}

HostClient::~HostClient() { close(); }

bool HostClient::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE that would
        // end the test binary; short writes loop.
        ssize_t written = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes.remove_prefix(size_t(written));
    }
    return true;
}

HostClient::Fill HostClient::fill() {
    pollfd readable{fd_, POLLIN, 0};
    int ready;
    do {
        // Each retry after EINTR starts the full kWaitLimitMs again.
        ready = ::poll(&readable, 1, kWaitLimitMs);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
        ADD_FAILURE() << "no reply from the host";
        return Fill::TimedOut;
    }
    // A poll error is treated like the end of input.
    if (ready < 0) return Fill::End;
    char buffer[65536];
    ssize_t count;
    do {
        count = ::recv(fd_, buffer, sizeof buffer, 0);
    } while (count < 0 && errno == EINTR);
    // A reset (the host closed with our bytes unread) ends the input too.
    if (count <= 0) return Fill::End;
    pending_.append(buffer, size_t(count));
    return Fill::Data;
}

std::optional<std::string> HostClient::readLine() {
    for (;;) {
        auto lineFeed = pending_.find('\n');
        if (lineFeed != std::string::npos) {
            // Returned without its newline; any bytes after it stay in pending_ for the next call.
            std::string line = pending_.substr(0, lineFeed);
            pending_.erase(0, lineFeed + 1);
            return line;
        }
        // On a time-out or end of input, a partial line stays in pending_ and the result is
        // nullopt.
        if (fill() != Fill::Data) return std::nullopt;
    }
}

std::optional<nlohmann::json> HostClient::readReply() {
    auto line = readLine();
    if (!line) return std::nullopt;
    // With exceptions off, invalid JSON yields a discarded value instead of throwing.
    auto parsed = nlohmann::json::parse(*line, nullptr, false);
    if (parsed.is_discarded()) {
        ADD_FAILURE() << "reply is not JSON: " << *line;
        return std::nullopt;
    }
    return parsed;
}

std::optional<nlohmann::json> HostClient::request(const nlohmann::json& request) {
    // dump() escapes control characters, so the compact text holds no raw newline and stays one
    // line.
    if (!send(request.dump() + "\n")) return std::nullopt;
    return readReply();
}

bool HostClient::waitForClose() {
    // Succeeds only if the peer closes with nothing more sent; any byte that arrives, or a
    // time-out, fails.
    while (pending_.empty()) {
        switch (fill()) {
            case Fill::Data: break;
            case Fill::End: return pending_.empty();
            case Fill::TimedOut: return false;
        }
    }
    ADD_FAILURE() << "unexpected bytes from the host: " << pending_;
    return false;
}

// Half-close: the host reads end of input while this side can still receive replies.
void HostClient::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

void HostClient::close() {
    if (fd_ >= 0) ::close(fd_);
    // Resetting fd_ makes a second close, such as the destructor's, do nothing.
    fd_ = -1;
}

// Compared with ==, so a reply with any extra member would not match.
nlohmann::json okReply() { return {{"status", "ok"}}; }

nlohmann::json errorReply(const std::string& message) { return {{"status", "error"}, {"message", message}}; }

}  // namespace hosttest
