/*
 * Maps the shared render block and sleeps or wakes on its words. create makes a memfd of
 * kBlockBytes, maps it, zero-fills it and tries to lock it; map attaches to a descriptor from the
 * other side after checking its size. A mapping unmaps its block when destroyed or overwritten.
 * The futex calls omit the private flag, so a wait in one process is woken from the other.
 */
#include "PluginProcessBlock.h"

#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <utility>

namespace {

// The block's size rounded up to whole 4096-byte pages: a struct of 70000 bytes gives 18 pages,
// 73728 bytes.
constexpr size_t kBlockBytes = (sizeof(PluginProcessBlock) + 4095) / 4096 * 4096;

PluginProcessBlock* mapBlock(int fd, int extraFlags) {
    void* address = ::mmap(nullptr, kBlockBytes, PROT_READ | PROT_WRITE, MAP_SHARED | extraFlags, fd, 0);
    return address == MAP_FAILED ? nullptr : static_cast<PluginProcessBlock*>(address);
}

}  // namespace

PluginProcessBlockMapping::~PluginProcessBlockMapping() {
    if (block_) ::munmap(block_, kBlockBytes);
}

// Nulls the source's block so that its destructor unmaps nothing.
PluginProcessBlockMapping::PluginProcessBlockMapping(PluginProcessBlockMapping&& other) noexcept
    : fd_(std::move(other.fd_)), block_(std::exchange(other.block_, nullptr)) {}

PluginProcessBlockMapping& PluginProcessBlockMapping::operator=(PluginProcessBlockMapping&& other) noexcept {
    if (this != &other) {
        // Unmaps the old block before taking the source's, so the old one is not leaked.
        if (block_) ::munmap(block_, kBlockBytes);
        fd_ = std::move(other.fd_);
        block_ = std::exchange(other.block_, nullptr);
    }
    return *this;
}

PluginProcessBlockMapping PluginProcessBlockMapping::create(bool* locked, std::string* error) {
    PluginProcessBlockMapping mapping;
    OwnedFd fd(::memfd_create("sorvane-plugin-block", MFD_CLOEXEC));
    if (!fd || ::ftruncate(fd.get(), off_t(kBlockBytes)) != 0) {
        if (error) *error = std::strerror(errno);
        return mapping;
    }
    PluginProcessBlock* block = mapBlock(fd.get(), MAP_POPULATE);
    if (!block) {
        if (error) *error = std::strerror(errno);
        return mapping;
    }
    // The render path must never wait for a page: fault every page in now,
    // and keep them in memory where the limit on locked memory allows.
    std::memset(static_cast<void*>(block), 0, kBlockBytes);
    // A failed mlock is not an error: the block works unlocked, and only `locked` reports it.
    const bool wasLocked = ::mlock(block, kBlockBytes) == 0;
    if (locked) *locked = wasLocked;
    mapping.fd_ = std::move(fd);
    mapping.block_ = block;
    return mapping;
}

PluginProcessBlockMapping PluginProcessBlockMapping::map(int fd) {
    PluginProcessBlockMapping mapping;
    OwnedFd owned(fd);
    struct stat info {};
    // A file shorter than the block would put the mapping's tail past the file's end, where any
    // access raises SIGBUS.
    if (::fstat(fd, &info) != 0 || size_t(info.st_size) < kBlockBytes) return mapping;
    PluginProcessBlock* block = mapBlock(fd, MAP_POPULATE);
    if (!block) return mapping;
    mapping.fd_ = std::move(owned);
    mapping.block_ = block;
    return mapping;
}

namespace pluginprocessfutex {

// FUTEX_WAIT_BITSET takes an absolute deadline, so 12.5 s since the epoch becomes tv_sec 12,
// tv_nsec 500000000. The result is dropped, so callers must read the word again after every
// return.
void wait(std::atomic<uint32_t>& word, uint32_t expected, const std::chrono::steady_clock::time_point* deadline) {
    timespec until{};
    if (deadline) {
        // steady_clock is CLOCK_MONOTONIC on Linux.
        const auto since = deadline->time_since_epoch();
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
        until.tv_sec = time_t(seconds.count());
        until.tv_nsec = long(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
    }
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_BITSET, expected,
              deadline ? &until : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
}

// INT_MAX wakes every waiter on the word.
void wake(std::atomic<uint32_t>& word) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace pluginprocessfutex
