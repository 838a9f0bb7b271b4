// The three files a stream shares with the application, mapped:
//   location/stream + "_ctl"  control words (float32): 0 the read position
//                             (ours), 1 unused, 2 the dry gain (the application's)
//   location/stream + "_out"  the application's audio, read
//   location/stream + "_in"   the track's input, written
// Each file is mapped only after the one before it was; the rings are used
// with the length both hold.
//
// Threads: map() runs once, on the thread that handles the registration's
// reply, while the render thread may already be rendering. Each file's
// address is published (release) after its mapping and the ring length are
// in place; the render thread reads the addresses (acquire), "_in" first,
// since it is published last: once it is seen, all of it is. Unmapping
// happens only when no render can run any more (the unit's teardown).
#pragma once

#include "SharedFileMapping.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

class SharedExchangeFiles {
public:
    // Words of the control file.
    static constexpr size_t kReadPositionWord = 0, kGainWord = 2, kControlWordCount = 3;

    SharedExchangeFiles() = default;
    ~SharedExchangeFiles();
    SharedExchangeFiles(const SharedExchangeFiles&) = delete;
    SharedExchangeFiles& operator=(const SharedExchangeFiles&) = delete;

    void map(const std::string& location, const std::string& stream);
    // Maps one file and makes its length in floats the ring length (logged).
    SharedFileMapping mapFile(const std::string& path);
    // Unmaps the rings, then the control file, logging each.
    void unmap();

    // What the render thread uses: the three files and the ring length, all
    // published, or nothing.
    struct Exchange {
        float* control;
        const float* fromApplication;
        float* toApplication;
        uint64_t ringLength;
    };
    bool ready(Exchange* exchange) const {
        float* const toApplication = toApplication_.load(std::memory_order_acquire);
        const float* const fromApplication = fromApplication_.load(std::memory_order_acquire);
        const uint64_t ringLength = ringLength_.load(std::memory_order_relaxed);
        if (!toApplication || !fromApplication || ringLength == 0) return false;
        *exchange = {control_.load(std::memory_order_acquire), fromApplication, toApplication, ringLength};
        return true;
    }

    // Each published address (null until then) and the ring length in floats.
    float* control() const { return control_.load(std::memory_order_acquire); }
    float* fromApplication() const { return fromApplication_.load(std::memory_order_acquire); }
    float* toApplication() const { return toApplication_.load(std::memory_order_acquire); }
    uint64_t ringLength() const { return ringLength_.load(std::memory_order_acquire); }

private:
    bool mapControl(const std::string& path);
    bool mapFromApplication(const std::string& path);
    bool mapToApplication(const std::string& path);
    void unmapOne(std::atomic<float*>& address, SharedFileMapping& mapping, const char* line);

    std::atomic<uint64_t> ringLength_{0};
    std::atomic<float*> control_{nullptr};
    std::atomic<float*> fromApplication_{nullptr};
    std::atomic<float*> toApplication_{nullptr};
    // Owned here, touched only by map() and unmap().
    SharedFileMapping controlMapping_, fromApplicationMapping_, toApplicationMapping_;
};
