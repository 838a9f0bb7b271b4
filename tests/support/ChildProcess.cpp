/*
 * Starts test programs with posix_spawnp. Each child gets this process's environment with changes
 * applied, and its output and error go to numbered files. running() polls waitpid with WNOHANG;
 * once the child is reaped, its result is kept in status_, which every later query reads instead
 * of waiting again. waitForExit and signal build on running(). The destructor kills and reaps a
 * child still alive and closes the write end of the standard input pipe. runProgram combines these
 * to run one program to its end.
 */
#include "ChildProcess.h"

#include "WaitUntil.h"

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
#include <string_view>

extern char** environ;

namespace fs = std::filesystem;

namespace testsupport {

// Entries without '=' are skipped, and the std::map sorts the result by name. Example: environ
// "A=1", "B=2" with changes {B: nothing, C: "3"} gives "A=1", "C=3".
std::vector<std::string> environmentWith(const Environment& changes) {
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        // The split is at the first '=', so a value may itself contain '=': "X=a=b" gives name X
        // and value "a=b".
        variables[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
    }
    for (const auto& [name, value] : changes) {
        if (value)
            variables[name] = *value;
        else
            variables.erase(name);
    }
    std::vector<std::string> entries;
    for (const auto& [name, value] : variables) entries.push_back(name + "=" + value);
    return entries;
}

// The pointers point into the strings' buffers; changing `strings` afterwards can leave them
// dangling.
std::vector<char*> nullTerminated(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (auto& text : strings) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

namespace {

std::string fileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Environment& environment,
                           const fs::path& outputDirectory, bool holdStandardInput)
    : argv_(argv) {
    // The counter is shared by every child of the process, so two runs of the same program get
    // separate files, such as "env-1.out" and "env-2.out" for "/usr/bin/env".
    static std::atomic<int> serial{0};
    const std::string stem = fs::path(argv.at(0)).filename().string() + "-" + std::to_string(++serial);
    out_ = outputDirectory / (stem + ".out");
    err_ = outputDirectory / (stem + ".err");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int stdinPipe[2] = {-1, -1};
    if (holdStandardInput) {
        // Both ends are close-on-exec. The child receives the read end only through the dup2 onto
        // standard input, which clears the flag on the copy. The write end never reaches the
        // child, so the child sees end of input once the parent closes it.
        if (::pipe2(stdinPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_adddup2(&actions, stdinPipe[0], STDIN_FILENO);
    } else {
        // Without a held pipe, standard input reads from /dev/null and hits end of input at once.
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    // These opens take place in the child before exec; O_TRUNC empties files left over from an
    // earlier run.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

    // Copied because nullTerminated needs mutable strings; both vectors must outlive the
    // posix_spawnp call that reads their pointers.
    std::vector<std::string> arguments = argv;
    std::vector<std::string> variables = environmentWith(environment);
    auto argumentPointers = nullTerminated(arguments);
    auto variablePointers = nullTerminated(variables);
    // posix_spawnp returns an error number instead of setting errno, which is why strerror(result)
    // appears below.
    const int result =
        ::posix_spawnp(&pid_, argv.at(0).c_str(), &actions, nullptr, argumentPointers.data(), variablePointers.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent no longer needs the read end once the child has its copy, whatever the spawn
    // result.
    if (holdStandardInput) {
        ::close(stdinPipe[0]);
        stdinWriter_ = stdinPipe[1];
    }
    if (result != 0) {
        // A throwing constructor means the destructor never runs, so the write end is closed here.
        if (stdinWriter_ >= 0) ::close(stdinWriter_);
        throw std::runtime_error("cannot start " + argv.at(0) + ": " + std::strerror(result));
    }
}

ChildProcess::~ChildProcess() {
    // Checking running() first means a child that is already reaped is never signalled again.
    if (running()) {
        ::kill(pid_, SIGKILL);
        int waitStatus = 0;
        if (::waitpid(pid_, &waitStatus, 0) == pid_) reap(waitStatus);
    }
    if (stdinWriter_ >= 0) ::close(stdinWriter_);
}

void ChildProcess::reap(int waitStatus) {
    // Example: exit(3) stores 3, and death by SIGKILL stores -9.
    status_ = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -WTERMSIG(waitStatus);
}

bool ChildProcess::running() {
    // Once a status is kept, waitpid is not called again for a pid that has already been reaped.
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
    // Polls running() through waitUntil, which also reaps the child as soon as it ends.
    return waitUntil([&] { return !running(); }, limit);
}

std::string ChildProcess::standardOutput() const {
    return fileText(out_);
}

std::string ChildProcess::standardError() const {
    return fileText(err_);
}

// Example: "$ env -i\nstatus: 0\nstdout:\n...stderr:\n...".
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

ProgramRun runProgram(const std::vector<std::string>& argv, const Environment& environment,
                      const fs::path& outputDirectory, std::chrono::milliseconds limit) {
    ChildProcess child(argv, environment, outputDirectory);
    // The result is ignored: a child still running keeps an empty status, and the destructor at
    // the end of this function kills it.
    child.waitForExit(limit);
    // Read before `child` is destroyed, so a status set only by the destructor's kill never
    // reaches the run.
    ProgramRun run{child.status(), child.standardOutput(), child.standardError(), child.transcript()};
    return run;
}

}  // namespace testsupport
