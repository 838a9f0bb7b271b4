/*
 * Counts heap allocations by sending every allocation call through note(), which adds one to a
 * per-thread counter while the calling thread counts and to a process-wide atomic while all
 * threads count. Without a sanitizer, the malloc family is defined here and forwards to the C
 * library's __libc_ entry points. Under a sanitizer, an allocation hook installed during static
 * initialisation calls note() instead. beginCountingAllocations zeroes and turns on the counter
 * its argument names and records the choice in the thread's begunFor; endCountingAllocations turns
 * that counter off and returns it, so both must run on one thread. Frees are never counted.
 */
#include "AllocationCount.h"

#include <atomic>
#include <cerrno>
#include <cstddef>

// Under a sanitizer the sanitizer owns the malloc family and replacing it
// would break its bookkeeping; its allocator calls hooks for every
// allocation instead, which count the same calls.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SORVANE_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define SORVANE_SANITIZER_ALLOCATOR 1
#endif
#endif

#if SORVANE_SANITIZER_ALLOCATOR
#include <sanitizer/allocator_interface.h>
#else
extern "C" {
// The replacements below forward to these entry points rather than to malloc and the others, which
// would call themselves again.
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* pointer);
}
#endif

namespace {

using testsupport::CountedThreads;

// Static TLS of the executable: reading it never allocates.
__attribute__((tls_model("initial-exec"))) thread_local bool countingHere = false;
__attribute__((tls_model("initial-exec"))) thread_local long countedHere = 0;
// Calling by default, so endCountingAllocations on a thread that never began reads that thread's
// own counter.
__attribute__((tls_model("initial-exec"))) thread_local CountedThreads begunFor = CountedThreads::Calling;
// Constant-initialised: usable before any constructor has run.
std::atomic<bool> countingEverywhere{false};
// Relaxed ordering is enough here: only the total matters, not its order relative to other memory.
std::atomic<long> countedEverywhere{0};

// One allocation can add to both counters when this thread counts itself while all threads are
// also being counted.
inline void note() {
    if (countingHere) ++countedHere;
    if (countingEverywhere.load(std::memory_order_relaxed)) countedEverywhere.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

#if SORVANE_SANITIZER_ALLOCATOR

namespace {

// The size is ignored: each allocation counts one, whatever its size.
void countAllocation(const volatile void*, size_t) { note(); }
void ignoreFree(const volatile void*) {}

// Initialising a namespace-scope constant installs the hooks during static initialisation, before
// main runs.
[[maybe_unused]] const int hooksInstalled = __sanitizer_install_malloc_and_free_hooks(&countAllocation, &ignoreFree);

} // namespace

#else

extern "C" {

void* malloc(size_t size) {
    note();
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
    note();
    return __libc_calloc(count, size);
}

void* realloc(void* pointer, size_t size) {
    note();
    // Each realloc call counts one, whether it grows, shrinks or moves the block.
    return __libc_realloc(pointer, size);
}

void free(void* pointer) { __libc_free(pointer); }

void* memalign(size_t alignment, size_t size) {
    note();
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
    note();
    // Goes through the same memalign path, so it counts exactly as memalign does.
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** result, size_t alignment, size_t size) {
    note();
    // The alignment must be a power of two and a multiple of the pointer size. On a 64-bit build,
    // 16 passes (16 % 8 == 0 and 16 & 15 == 0), while 24 fails the power-of-two test. The call has
    // already been counted even when it is refused, and *result is then left untouched.
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* pointer = __libc_memalign(alignment, size);
    if (!pointer) return ENOMEM;
    *result = pointer;
    return 0;
}

} // extern "C"

#endif

namespace testsupport {

void beginCountingAllocations(CountedThreads threads) {
    // Remembered per thread, so the matching end knows which counter to stop and read.
    begunFor = threads;
    if (threads == CountedThreads::All) {
        // Zeroed before the flag turns on, so no stale count from an earlier round can show
        // through.
        countedEverywhere = 0;
        countingEverywhere = true;
    } else {
        countedHere = 0;
        countingHere = true;
    }
}

long endCountingAllocations() {
    if (begunFor == CountedThreads::All) {
        countingEverywhere = false;
        return countedEverywhere.load();
    }
    countingHere = false;
    return countedHere;
}

}  // namespace testsupport
