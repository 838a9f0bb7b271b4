#include "MappingFaultGuard.h"

#include <csignal>
#include <mutex>

namespace {

thread_local MappingFaultGuard* currentGuard = nullptr;
struct sigaction previousAction {};

}  // namespace

struct MappingFaultHandler {
    static void onBusError(int signal, siginfo_t* info, void* context) {
        MappingFaultGuard* guard = currentGuard;
        const char* address = static_cast<const char*>(info->si_addr);
        if (guard && address >= guard->begin_ && address < guard->end_) {
            // Leaves the guard before jumping, so a fault after the recovery
            // point is not taken for this one.
            currentGuard = guard->enclosing_;
            siglongjmp(guard->recoveryPoint_, 1);
        }
        // Not a guarded write: whatever handled bus errors before decides.
        if (previousAction.sa_flags & SA_SIGINFO) {
            if (previousAction.sa_sigaction) previousAction.sa_sigaction(signal, info, context);
            return;
        }
        if (previousAction.sa_handler != SIG_DFL && previousAction.sa_handler != SIG_IGN) {
            previousAction.sa_handler(signal);
            return;
        }
        // Returning re-runs the faulting access, which now ends the process
        // the usual way.
        ::signal(signal, SIG_DFL);
    }

    static void install() {
        struct sigaction action {};
        action.sa_sigaction = &onBusError;
        sigemptyset(&action.sa_mask);
        // Not blocked while handled: the jump out of the handler then leaves
        // the signal mask as it was, without a system call at every guard.
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        ::sigaction(SIGBUS, &action, &previousAction);
    }
};

MappingFaultGuard::MappingFaultGuard(const void* begin, size_t bytes)
    : begin_(static_cast<const char*>(begin)), end_(static_cast<const char*>(begin) + bytes),
      enclosing_(currentGuard) {
    static std::once_flag installed;
    std::call_once(installed, &MappingFaultHandler::install);
    currentGuard = this;
}

MappingFaultGuard::~MappingFaultGuard() {
    if (currentGuard == this) currentGuard = enclosing_;
}
