// Preloaded into the host by the out-of-memory tests: calloc fails, as when
// memory runs out, for exactly the element count and size named by
// SORVANE_TEST_FAIL_CALLOC ("count,size"), and behaves as usual otherwise.
#include <cerrno>
#include <cstddef>
#include <cstdlib>

extern "C" void* __libc_calloc(size_t count, size_t size);

namespace {

size_t failingCount = 0, failingSize = 0;

__attribute__((constructor)) void readFailingCalloc() {
    const char* wanted = std::getenv("SORVANE_TEST_FAIL_CALLOC");
    if (!wanted) return;
    char* comma = nullptr;
    failingCount = std::strtoul(wanted, &comma, 10);
    if (comma && *comma == ',') failingSize = std::strtoul(comma + 1, nullptr, 10);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void* calloc(size_t count, size_t size) {
    if (failingSize != 0 && count == failingCount && size == failingSize) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_calloc(count, size);
}
