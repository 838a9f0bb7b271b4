// The worker extension for one plugin instance: the plugin schedules work
// from its run cycle, a thread of our own performs it, and the responses
// reach the plugin again in a later run cycle.
//
// The render thread only writes to a lock-free ring and posts a semaphore;
// it never waits for the worker nor takes a lock. The worker thread holds
// workLock() while the plugin works, and so does anyone who restores a state
// or otherwise must not overlap the plugin's work. Work scheduled outside a
// run cycle (during instantiation, activation or a state restore) is done at
// once on the calling thread, as the extension allows.
#pragma once

#include "LV2Ring.h"

#include <lv2/core/lv2.h>
#include <lv2/worker/worker.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>

class LV2Worker {
public:
    LV2Worker();
    // Stops and joins the thread: call before the instance is freed.
    ~LV2Worker();
    LV2Worker(const LV2Worker&) = delete;
    LV2Worker& operator=(const LV2Worker&) = delete;

    // The feature handed to the plugin at instantiation.
    LV2_Worker_Schedule* scheduleFeature() { return &schedule_; }
    // The plugin's worker interface, once it exists; requests made before are kept.
    void attach(const LV2_Worker_Interface* interface, LV2_Handle handle);
    void stop();

    // Marks the calling thread as running the plugin's run cycle for the
    // life of the object: work scheduled meanwhile goes to the worker thread.
    class RunScope {
    public:
        explicit RunScope(LV2Worker* worker);
        ~RunScope();

    private:
        LV2Worker* previous_;
    };

    // Run context only (the render thread, or a thread that has excluded
    // rendering): hands the plugin every response that has arrived, then
    // ends its run cycle's work (end_run).
    void deliverResponses();
    // True when no request waits and none is being worked on.
    bool idle() const;
    // Non-real-time: waits until idle; false when the limit passes first.
    bool waitIdle(std::chrono::milliseconds limit) const;
    bool hasResponses() const { return !responses_.empty(); }
    // Requests scheduled so far.
    uint64_t requestCount() const { return requested_.load(std::memory_order_acquire); }

    std::recursive_mutex& workLock() { return workLock_; }

private:
    static LV2_Worker_Status schedule(LV2_Worker_Schedule_Handle handle, uint32_t size, const void* data);
    static LV2_Worker_Status respond(LV2_Worker_Respond_Handle handle, uint32_t size, const void* data);
    LV2_Worker_Status doWork(uint32_t size, const void* data);
    void run(std::stop_token stop);

    static constexpr size_t kRingBytes = 1 << 16;

    LV2_Worker_Schedule schedule_;
    std::atomic<const LV2_Worker_Interface*> interface_{nullptr};
    std::atomic<LV2_Handle> handle_{nullptr};
    LV2Ring requests_{kRingBytes};
    LV2Ring responses_{kRingBytes};
    std::unique_ptr<uint8_t[]> workBuffer_;      // worker thread's copy of a request
    std::unique_ptr<uint8_t[]> responseBuffer_;  // run context's copy of a response
    std::counting_semaphore<> wake_{0};
    std::atomic<uint64_t> requested_{0}, finished_{0};
    std::recursive_mutex workLock_;
    std::jthread thread_;
};
