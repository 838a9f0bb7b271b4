// SorvanePluginProcess: runs one plugin on behalf of the host that started
// it (PluginProcessUnit.h), so that whatever the plugin does -- crash, hang,
// abort, exit -- ends this process and not the host.
//
//   SorvanePluginProcess --parent-pid <pid> --network isolated|shared
//                        --memory-limit <bytes>
//
// Descriptor 3 is the control socket. Before anything else the process asks
// to die with the host's thread that started it, leaves the host's network
// (a network namespace of its own, where the kernel allows it) and caps its
// address space when asked to.
#include "PluginProcessServer.h"

#include "foundation/LogLinePrefix.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr int kControlDescriptor = 3;
constexpr int kExitParentGone = 70;
constexpr int kExitUsage = 64;

bool writeFile(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    return written;
}

// A namespace's loopback starts down; up, the plugin can still talk to
// itself through it, and nothing outside can reach it.
void bringUpLoopback() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(fd, SIOCGIFFLAGS, &request) == 0) {
        request.ifr_flags = short(request.ifr_flags | IFF_UP);
        ::ioctl(fd, SIOCSIFFLAGS, &request);
    }
    ::close(fd);
}

// Empty when the process now has a network of its own; else why not.
std::string isolateNetwork() {
    if (::unshare(CLONE_NEWNET) == 0) {
        bringUpLoopback();
        return {};
    }
    // Without the privilege for that, a user namespace of its own grants it,
    // with the process's own user and group mapped onto themselves.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        return std::string("the kernel does not allow a network namespace (") + std::strerror(errno) + ")";
    writeFile("/proc/self/setgroups", "deny");
    writeFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
    writeFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
    bringUpLoopback();
    return {};
}

struct Arguments {
    pid_t parent = 0;
    bool isolateNetwork = true;
    unsigned long long memoryLimit = 0;
};

bool readArguments(int argc, char** argv, Arguments* arguments) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        const char* value = argv[i + 1];
        if (name == "--parent-pid")
            arguments->parent = pid_t(std::strtol(value, nullptr, 10));
        else if (name == "--network")
            arguments->isolateNetwork = std::string_view(value) != "shared";
        else if (name == "--memory-limit")
            arguments->memoryLimit = std::strtoull(value, nullptr, 10);
        else
            return false;
    }
    return arguments->parent > 0;
}

}  // namespace

int main(int argc, char** argv) {
    Arguments arguments;
    if (!readArguments(argc, argv, &arguments)) return kExitUsage;
    // The host may have gone between starting this process and this call.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != arguments.parent) return kExitParentGone;

    // What the plugin prints reaches the host's log line by line.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    setLogLinePrefixed(false);

    std::string networkNote = "SORVANE_PLUGIN_NETWORK=shared";
    if (arguments.isolateNetwork) networkNote = isolateNetwork();
    if (arguments.memoryLimit) {
        const rlimit limit{rlim_t(arguments.memoryLimit), rlim_t(arguments.memoryLimit)};
        ::setrlimit(RLIMIT_AS, &limit);
    }

    int status;
    {
        PluginProcessServer server(kControlDescriptor, networkNote);
        status = server.run();
    }
    // The plugin has been cleaned up; what its libraries would do at exit is
    // of no use to anyone.
    std::fflush(stdout);
    std::_Exit(status);
}
