// Programs started by tests: a program with its own changes to the
// environment, standard output and error in files of the test's directory,
// standard input either empty or a pipe held open (for programs that quit at
// the end of their input); and the pieces every way of starting one needs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// Variables to set (a value) or to remove (nothing) on top of the test's own
// environment.
using Environment = std::map<std::string, std::optional<std::string>>;

// The test's own environment with `changes` made, as "name=value" entries.
std::vector<std::string> environmentWith(const Environment& changes);
// Pointers to the strings followed by a null pointer, as exec takes them;
// valid while `strings` is.
std::vector<char*> nullTerminated(std::vector<std::string>& strings);

class ChildProcess {
public:
    using Environment = testsupport::Environment;

    // Starts argv[0] (looked up on PATH). Throws when it cannot be started.
    ChildProcess(const std::vector<std::string>& argv, const Environment& environment,
                 const std::filesystem::path& outputDirectory, bool holdStandardInput = false);
    // A child still running is killed and reaped.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    void signal(int number);
    // Waits up to `limit` for the child to end; false when it is still running.
    bool waitForExit(std::chrono::milliseconds limit);
    // Exit status, or -(signal number) when a signal ended it; empty while running.
    std::optional<int> status() const { return status_; }

    std::string standardOutput() const;
    std::string standardError() const;
    // The program with its arguments, and what it wrote, for failure messages.
    std::string transcript() const;

private:
    void reap(int waitStatus);

    std::vector<std::string> argv_;
    pid_t pid_ = -1;
    int stdinWriter_ = -1;
    std::optional<int> status_;
    std::filesystem::path out_, err_;
};

struct ProgramRun {
    std::optional<int> status;  // empty: still running when the limit passed (then killed)
    std::string out, err, transcript;
};

// Runs a program to its end (killing it after `limit`).
ProgramRun runProgram(const std::vector<std::string>& argv, const Environment& environment,
                      const std::filesystem::path& outputDirectory,
                      std::chrono::milliseconds limit = std::chrono::seconds(120));

}  // namespace testsupport
