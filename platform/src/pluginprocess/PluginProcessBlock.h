// The block of shared memory through which a host renders a unit that runs
// in a plugin process: the events and parameter changes of one render call
// go in, the audio comes back. One block per instance, made by the host as a
// memfd and handed to the process over its control socket.
//
// Each side waits on a futex word of its own: the host writes the request,
// then a new sequence number into `request` and wakes the process; the
// process renders, then writes that number into `answer` and wakes the host.
// The number tells a late answer from the one awaited. Either side may spin
// for a short, bounded time before it sleeps; `*Sleeping` says whether the
// other side must be woken by a system call at all.
//
// The host trusts nothing the process writes here beyond `answer` equal to
// the number it awaits: counts are clamped, the audio is copied as it is.
#pragma once

#include "OwnedFd.h"

#include <Platform/AudioTypes.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

struct PluginProcessEvent {
    int64_t sampleTime;  // absolute, as the host's render block hands it over
    uint8_t cable;
    uint8_t length;      // 1 to 3
    uint8_t data[3];
};

struct PluginProcessParameterChange {
    uint32_t index;      // position in the unit's parameter tree
    float value;
};

struct PluginProcessBlock {
    // Longest render of one round trip; longer calls take several.
    static constexpr uint32_t kMaxFrames = 4096;
    static constexpr uint32_t kMaxEvents = 2048;
    static constexpr uint32_t kMaxChanges = 4096;
    static constexpr uint32_t kChannels = 2;
    // Sequence numbers never take these values: `answer` reads kEnded once the
    // host has seen the process end; `request` reads kStop when the process
    // stops its render thread.
    static constexpr uint32_t kEnded = 0xFFFFFFFFu;
    static constexpr uint32_t kStop = 0xFFFFFFFEu;

    static uint32_t nextSequence(uint32_t sequence) {
        ++sequence;
        return sequence == 0 || sequence >= kStop ? 1 : sequence;
    }

    alignas(64) std::atomic<uint32_t> request;
    std::atomic<uint32_t> processSleeping;
    alignas(64) std::atomic<uint32_t> answer;
    std::atomic<uint32_t> hostSleeping;

    // The request, written before `request`.
    alignas(64) double sampleTime;
    uint32_t frames;
    uint32_t channels;  // 1 or 2
    uint32_t eventCount;
    uint32_t changeCount;
    // How long the process may spin for the next request after answering
    // this one (0: sleep at once); the host asks for it while blocks follow
    // one another closely.
    uint32_t spinMicros;
    // With spinMicros: when blocks come at a steady pace rather than one
    // after another, how long after this answer the next request is due
    // (the gap before this one). The process then sleeps until shortly
    // before that time and spins through it. 0: spin at once.
    uint32_t nextRequestMicros;
    // The answer, written before `answer`.
    int32_t status;

    PluginProcessEvent events[kMaxEvents];
    PluginProcessParameterChange changes[kMaxChanges];
    alignas(64) float output[kChannels][kMaxFrames];
};
static_assert(std::atomic<uint32_t>::is_always_lock_free);

// A mapping of the block, in the host (which makes it) or in the process.
class PluginProcessBlockMapping {
public:
    PluginProcessBlockMapping() = default;
    ~PluginProcessBlockMapping();
    PluginProcessBlockMapping(PluginProcessBlockMapping&& other) noexcept;
    PluginProcessBlockMapping& operator=(PluginProcessBlockMapping&& other) noexcept;
    PluginProcessBlockMapping(const PluginProcessBlockMapping&) = delete;
    PluginProcessBlockMapping& operator=(const PluginProcessBlockMapping&) = delete;

    // A new zero-filled block in a memfd, mapped and faulted in, and locked
    // in memory where the locked-memory limit allows (`locked` says whether).
    // Nothing, with the system's error text, when it cannot be made.
    static PluginProcessBlockMapping create(bool* locked, std::string* error);
    // Maps the block a host handed over; nothing when the descriptor is not one.
    static PluginProcessBlockMapping map(int fd);

    explicit operator bool() const { return block_ != nullptr; }
    PluginProcessBlock* block() const { return block_; }
    int fd() const { return fd_.get(); }

private:
    OwnedFd fd_;
    PluginProcessBlock* block_ = nullptr;
};

// Futex calls on a word of the shared block (shared between processes).
namespace pluginprocessfutex {
// Sleeps while *word == expected, until woken or until the deadline (none:
// without limit). Returns at once when the word already differs.
void wait(std::atomic<uint32_t>& word, uint32_t expected,
          const std::chrono::steady_clock::time_point* deadline = nullptr);
void wake(std::atomic<uint32_t>& word);
// A short pause inside a spin loop.
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}
}  // namespace pluginprocessfutex
