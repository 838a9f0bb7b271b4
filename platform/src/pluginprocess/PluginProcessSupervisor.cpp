/*
 * Runs one detached thread that waits on an epoll set for three kinds of readiness: its eventfd,
 * which carries work queued by other threads through perform; each child's pidfd, which turns
 * readable when the child ends; and each child's output pipe. launch hands start to that thread
 * through perform and blocks until it has run, so watches_ and the epoll registrations are changed
 * only on that thread. start makes a private directory, an output pipe and a spawned child, then
 * registers an Exit and an Output watch whose addresses ride in epoll's user data. reap and
 * readOutput drop a watch through forget and only then tell the process.
 */
#include "PluginProcessSupervisor.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <system_error>
#include <thread>

// The POSIX variable holding the host's own environment, which processEnvironment copies entry by
// entry.
extern char** environ;

namespace {

// Descriptors handed to posix_spawn are moved out of the range it maps them
// to, so that no mapping is a no-op that would leave close-on-exec set.
OwnedFd above(OwnedFd fd) {
    // An empty descriptor stays empty. The duplicate takes the lowest free number from 10 up,
    // clear of 0 to 3 that start maps onto, and carries close-on-exec; when fcntl fails the result
    // holds -1 and errno gives the reason.
    if (!fd) return fd;
    return OwnedFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 10));
}

// An unset or empty TMPDIR falls back to /tmp; each process's private directory is made under this
// base.
std::string temporaryDirectoryBase() {
    const char* base = std::getenv("TMPDIR");
    return base && *base ? base : "/tmp";
}

// The host's environment with TMPDIR replaced.
std::vector<std::string> processEnvironment(const std::string& privateDirectory) {
    // Comparing the first 7 characters matches the name together with its equals sign, so only
    // TMPDIR itself is dropped and a variable such as TMPDIRX is kept.
    std::vector<std::string> variables;
    for (char** entry = environ; entry && *entry; ++entry)
        if (std::strncmp(*entry, "TMPDIR=", 7) != 0) variables.emplace_back(*entry);
    variables.push_back("TMPDIR=" + privateDirectory);
    return variables;
}

// Builds the null-terminated array posix_spawn takes; the pointers point into the strings, so the
// vector must outlive the spawn and must not change size meanwhile.
std::vector<char*> pointersTo(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (auto& text : strings) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

// One registration in the epoll set, whose address is stored as epoll's user data; null is
// reserved for the wake eventfd. An Exit watch waits on the process's pidfd, an Output watch on
// the pipe it owns, and both hold the process so it lives while either is listed.
struct PluginProcessSupervisor::Watch {
    enum Kind { Exit, Output } kind;
    std::shared_ptr<PluginProcess> process;
    OwnedFd output;  // the read end of the process's output, for Output
    int fd() const { return kind == Exit ? process->pidfd() : output.get(); }
};

// A function-local static is initialised once even under concurrent first calls, so only one
// supervisor thread is ever started.
PluginProcessSupervisor& PluginProcessSupervisor::shared() {
    // Never destroyed: its thread serves until the process exits.
    static PluginProcessSupervisor* supervisor = new PluginProcessSupervisor();
    return *supervisor;
}

// The eventfd is non-blocking so the drain in run cannot block; several writes merge into one
// counter value and are served by one drain.
PluginProcessSupervisor::PluginProcessSupervisor()
    : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &event);
    // The thread starts only after the wake descriptor is registered and captures this, which
    // shared keeps alive for good.
    std::thread([this] { run(); }).detach();
}

// Queues work under mutex_, bumps the eventfd so epoll_wait returns, and blocks until the
// supervisor thread has run it. Capturing work and done by reference holds only because this frame
// waits for set_value; it must not be called on the supervisor thread, where nothing would drain
// the queue while it waits.
void PluginProcessSupervisor::perform(const std::function<void()>& work) {
    std::promise<void> done;
    auto finished = done.get_future();
    {
        std::lock_guard lock(mutex_);
        work_.push_back([&] {
            work();
            done.set_value();
        });
    }
    const uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    finished.wait();
}

void PluginProcessSupervisor::run() {
    for (;;) {
        epoll_event events[16];
        // Waits with no timeout for at most 16 ready descriptors per round; registrations are
        // level-triggered, so any left over come back in the next round.
        const int count = ::epoll_wait(epoll_.get(), events, 16, -1);
        if (count < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < count; ++i) {
            auto* watch = static_cast<Watch*>(events[i].data.ptr);
            if (!watch) {
                uint64_t ignored;
                (void)!::read(wake_.get(), &ignored, sizeof ignored);
                // The queue is swapped out under the lock and run without it, so other threads can
                // queue more work while this batch runs.
                std::deque<std::function<void()>> work;
                {
                    std::lock_guard lock(mutex_);
                    work.swap(work_);
                }
                for (auto& item : work) item();
                continue;
            }
            // A watch forgotten earlier in this round is no longer listed.
            const bool listed = std::any_of(watches_.begin(), watches_.end(),
                                            [&](const auto& entry) { return entry.get() == watch; });
            if (!listed) continue;
            if (watch->kind == Watch::Exit)
                reap(*watch);
            else
                readOutput(*watch);
        }
    }
}

// The result and the error are written through the captures on the supervisor thread before
// perform returns here.
std::shared_ptr<PluginProcess> PluginProcessSupervisor::launch(const std::string& program,
                                                               const std::vector<std::string>& arguments,
                                                               OwnedFd processEnd, OwnedFd hostEnd,
                                                               const std::string& label, std::string* error) {
    std::shared_ptr<PluginProcess> process;
    perform([&] { process = start(program, arguments, std::move(processEnd), std::move(hostEnd), label, error); });
    return process;
}

std::shared_ptr<PluginProcess> PluginProcessSupervisor::start(const std::string& program,
                                                              const std::vector<std::string>& arguments,
                                                              OwnedFd processEnd, OwnedFd hostEnd,
                                                              const std::string& label, std::string* error) {
    auto failWith = [&](int code) -> std::shared_ptr<PluginProcess> {
        if (error) *error = std::strerror(code);
        return nullptr;
    };
    // mkdtemp replaces the six X's in place, so the string's own buffer is passed writable; the
    // directory is created for its owner only.
    std::string directory = temporaryDirectoryBase() + "/sorvane-plugin.XXXXXX";
    if (!::mkdtemp(directory.data())) return failWith(errno);
    // Every failure after this point removes the directory again, so none is left behind by a
    // process that never started.
    auto removeDirectory = [&] {
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    };
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        const int code = errno;
        removeDirectory();
        return failWith(code);
    }
    OwnedFd outputRead(pipeEnds[0]);
    // Only the pipe's write end and processEnd go to the child, so only these are moved to 10 and
    // up; the read end stays in the host.
    OwnedFd outputWrite = above(OwnedFd(pipeEnds[1]));
    processEnd = above(std::move(processEnd));
    if (!outputWrite || !processEnd) {
        const int code = errno;
        removeDirectory();
        return failWith(code);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the child in this order: standard input from /dev/null, standard output
    // and error onto the one pipe, the socket at 3, then every descriptor from 4 up closed so
    // nothing else of the host's reaches the child.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outputWrite.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, outputWrite.get(), 2);
    posix_spawn_file_actions_adddup2(&actions, processEnd.get(), 3);
    posix_spawn_file_actions_addclosefrom_np(&actions, 4);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The child starts with no signal blocked and every signal at its default action, whatever
    // this thread had, in a new group whose id is its own pid (group 0).
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> envp = processEnvironment(directory);
    auto argvPointers = pointersTo(argv), envpPointers = pointersTo(envp);
    pid_t pid = -1;
    // posix_spawn returns its error number instead of setting errno, so that value is what gets
    // reported.
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argvPointers.data(),
                                      envpPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        removeDirectory();
        return failWith(spawned);
    }
    // The pidfd lets epoll report the exit and lets waitid reap exactly this child; when it cannot
    // be opened the child is killed and reaped at once, so none runs unwatched.
    OwnedFd pidfd(int(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd) {
        const int code = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        removeDirectory();
        return failWith(code);
    }
    ::fcntl(pidfd.get(), F_SETFD, FD_CLOEXEC);
    ::fcntl(outputRead.get(), F_SETFL, O_NONBLOCK);

    auto process = std::make_shared<PluginProcess>(pid, std::move(pidfd), std::move(hostEnd), directory, label);
    auto exitWatch = std::make_unique<Watch>(Watch{Watch::Exit, process, OwnedFd()});
    auto outputWatch = std::make_unique<Watch>(Watch{Watch::Output, process, std::move(outputRead)});
    for (auto* watch : {exitWatch.get(), outputWatch.get()}) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = watch;
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, watch->fd(), &event);
    }
    watches_.push_back(std::move(exitWatch));
    watches_.push_back(std::move(outputWatch));
    return process;
}

// Runs when the pidfd turns readable. The whole process group is killed first; a waitid that fails
// or finds no ended child (si_pid 0) leaves the watch in place for the next readiness. Once
// reaped, the directory goes, the watch is forgotten, and only then is the process told how it
// ended.
void PluginProcessSupervisor::reap(Watch& watch) {
    PluginProcess& process = *watch.process;
    // While the process is a zombie its pid names its group and nothing
    // else: whatever it started there goes with it.
    ::kill(-process.pid(), SIGKILL);
    siginfo_t info{};
    if (::waitid(idtype_t(P_PIDFD), id_t(process.pidfd()), &info, WEXITED | WNOHANG) != 0 || info.si_pid == 0)
        return;
    std::error_code ignored;
    std::filesystem::remove_all(process.privateDirectory(), ignored);
    // forget destroys the Watch and its shared pointer; this copy keeps the process alive through
    // ended.
    auto keep = watch.process;
    forget(watch);
    keep->ended(info);
}

// Reads until the non-blocking pipe is drained: a full 64 KiB read may have left more and reads
// again, a shorter one returns, and level-triggered epoll calls back if more arrives. End of file
// or any error other than EINTR and EAGAIN forgets the watch and reports the end of output.
void PluginProcessSupervisor::readOutput(Watch& watch) {
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(watch.output.get(), buffer, sizeof buffer);
        if (got > 0) {
            watch.process->output(std::string_view(buffer, size_t(got)));
            if (size_t(got) < sizeof buffer) return;
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) return;
        auto keep = watch.process;
        forget(watch);
        keep->outputEnded();
        return;
    }
}

// Deregisters through watch.fd() before erasing, since erasing destroys the Watch; removal from
// watches_ is what run's listed check sees for events already fetched in the same round.
void PluginProcessSupervisor::forget(Watch& watch) {
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, watch.fd(), nullptr);
    std::erase_if(watches_, [&](const auto& entry) { return entry.get() == &watch; });
}
