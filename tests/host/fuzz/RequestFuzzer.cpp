// libFuzzer target over the request path: the input is a few request lines,
// replayed through the host's command handlers with the test units
// installed and the limits lowered (see RequestReplay). A reply that breaks
// the envelope is a finding, as is every crash, leak or undefined behaviour
// the sanitizers see.
#include "RequestReplay.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

RequestReplay* replay = nullptr;

// Run with -close_fd_mask=2, the host's log lines go nowhere; the next file
// the host opens must not become standard error.
void keepStandardErrorTaken() {
    if (::fcntl(STDERR_FILENO, F_GETFD) != -1) return;
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull >= 0 && devNull != STDERR_FILENO) {
        ::dup2(devNull, STDERR_FILENO);
        ::close(devNull);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    RequestReplay::installTestUnits();
    replay = new RequestReplay();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    keepStandardErrorTaken();
    for (const std::string& problem : replay->replay({reinterpret_cast<const char*>(data), size})) {
        std::fprintf(stderr, "finding: %s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
