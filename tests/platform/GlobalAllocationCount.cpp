/*
 * Replaces the global operator new and delete with malloc and free. begin() zeroes a shared atomic
 * counter and turns counting on, each operator new counts one allocation while it is on, and end()
 * turns it off and returns the count.
 */
#include "GlobalAllocationCount.h"

#include <atomic>
#include <cstdlib>
#include <new>

// The replacements below pair malloc with free themselves.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
} // namespace

void allocationcount::begin() {
    allocations = 0;
    counting = true;
}

long allocationcount::end() {
    counting = false;
    return allocations.load();
}

void* operator new(std::size_t size) {
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
    // A zero-byte request still asks malloc for one byte, so a distinct non-null pointer comes
    // back.
    if (void* memory = std::malloc(size ? size : 1)) return memory;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
