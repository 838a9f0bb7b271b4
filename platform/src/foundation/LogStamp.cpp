#include "LogStamp.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {
// Initial-exec: the platform library may be loaded by dlopen (a workstation
// loading the effect), and a dynamically allocated thread-local block would
// be allocated on the thread's first use, on a render thread perhaps.
__attribute__((tls_model("initial-exec"))) thread_local long cachedThreadId = 0;
} // namespace

void LogStamp::rememberThreadId() noexcept {
    if (cachedThreadId == 0) cachedThreadId = long(syscall(SYS_gettid));
}

LogStamp LogStamp::now() noexcept {
    struct timespec time {};
    clock_gettime(CLOCK_REALTIME, &time);
    rememberThreadId();
    return LogStamp{int64_t(time.tv_sec) * 1'000'000'000 + time.tv_nsec, cachedThreadId};
}

void LogStamp::forgetThreadId() noexcept { cachedThreadId = 0; }
