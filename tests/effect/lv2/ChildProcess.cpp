/*
 * Runs a program as a child process for the tests. The constructor spawns it under the current
 * environment plus overrides, sending standard output and error to files in the output directory.
 * Standard input is either /dev/null or a pipe whose write end the object holds open. running()
 * polls without blocking and records the exit status once; signal(), waitForExit(), the destructor
 * and transcript() rely on it. runProgram wraps one run to completion and collects its status and
 * output.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;

namespace effecttest {

namespace {

std::string fileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Inherited variables whose names appear in additions are dropped before the additions are
// appended, so an override replaces rather than duplicates; an entry without '=' is matched by its
// whole text.
std::vector<std::string> mergedEnvironment(const ChildProcess::Environment& additions) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        if (!additions.count(name)) entries.push_back(text);
    }
    for (const auto& [name, value] : additions) entries.push_back(name + "=" + value);
    return entries;
}

// The pointers alias the strings' buffers and end with the null that posix_spawnp expects, so the
// strings must outlive the result and not be resized.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (auto& text : strings) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

} // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Environment& environment,
                           const fs::path& outputDirectory, bool holdStandardInput)
    : argv_(argv) {
    // A process-wide atomic counter keeps file names distinct when one program runs several times,
    // e.g. "tool-1.out" then "tool-2.out".
    static std::atomic<int> serial{0};
    const std::string stem = fs::path(argv.at(0)).filename().string() + "-" + std::to_string(++serial);
    out_ = outputDirectory / (stem + ".out");
    err_ = outputDirectory / (stem + ".err");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int stdinPipe[2] = {-1, -1};
    if (holdStandardInput) {
        // Both ends are close-on-exec; dup2 onto descriptor 0 gives the child a copy without that
        // flag, so the child keeps only the read end and sees end-of-file only once stdinWriter_
        // is closed.
        if (::pipe2(stdinPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_adddup2(&actions, stdinPipe[0], STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

    std::vector<std::string> arguments = argv;
    std::vector<std::string> variables = mergedEnvironment(environment);
    auto argumentPointers = pointers(arguments);
    auto variablePointers = pointers(variables);
    const int result =
        ::posix_spawnp(&pid_, argv.at(0).c_str(), &actions, nullptr, argumentPointers.data(), variablePointers.data());
    posix_spawn_file_actions_destroy(&actions);
    if (holdStandardInput) {
        ::close(stdinPipe[0]);
        stdinWriter_ = stdinPipe[1];
    }
    if (result != 0) {
        if (stdinWriter_ >= 0) ::close(stdinWriter_);
        throw std::runtime_error("cannot start " + argv.at(0) + ": " + std::strerror(result));
    }
}

ChildProcess::~ChildProcess() {
    if (running()) {
        ::kill(pid_, SIGKILL);
        int waitStatus = 0;
        // Killing first makes the blocking waitpid return promptly and leaves no zombie behind.
        if (::waitpid(pid_, &waitStatus, 0) == pid_) reap(waitStatus);
    }
    if (stdinWriter_ >= 0) ::close(stdinWriter_);
}

void ChildProcess::reap(int waitStatus) {
    // Exit code for a normal exit, negated signal number otherwise: a child killed with SIGKILL
    // records -9.
    status_ = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -WTERMSIG(waitStatus);
}

bool ChildProcess::running() {
    // Once a status is recorded the child has been reaped, so waitpid is never called again for
    // this pid.
    if (status_) return false;
    int waitStatus = 0;
    const pid_t done = ::waitpid(pid_, &waitStatus, WNOHANG);
    if (done == pid_) reap(waitStatus);
    return !status_;
}

void ChildProcess::signal(int number) {
    if (running()) ::kill(pid_, number);
}

bool ChildProcess::waitForExit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (running()) {
        // Polls every 10 ms; on timeout the child is left running and false is returned.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string ChildProcess::standardOutput() const {
    return fileText(out_);
}

std::string ChildProcess::standardError() const {
    return fileText(err_);
}

std::string ChildProcess::transcript() const {
    std::ostringstream text;
    text << "$";
    for (const auto& argument : argv_) text << " " << argument;
    text << "\n";
    if (status_) text << "status: " << *status_ << "\n";
    else text << "still running\n";
    text << "stdout:\n" << standardOutput() << "stderr:\n" << standardError();
    return text.str();
}

ProgramRun runProgram(const std::vector<std::string>& argv, const ChildProcess::Environment& environment,
                      const fs::path& outputDirectory, std::chrono::milliseconds limit) {
    ChildProcess child(argv, environment, outputDirectory);
    // A timed-out child is still running when status and output are collected, so the transcript
    // says "still running" and the child's destructor then kills it.
    child.waitForExit(limit);
    ProgramRun run{child.status(), child.standardOutput(), child.standardError(), child.transcript()};
    return run;
}

} // namespace effecttest
