/*
 * Runs one plugin's worker extension. `schedule` either does the work at once under workLock_
 * (called outside a RunScope once an interface is attached) or queues it in requests_ and posts
 * wake_. The thread in `run` drains requests_, calls the plugin's work under workLock_, and counts
 * each finished request. The plugin's responses go into responses_ through `respond`, and
 * `deliverResponses` hands them back in the run context. The requested_ and finished_ counters let
 * `idle` and `waitIdle` tell when all queued work is done.
 */
#include "LV2Worker.h"

#include <Platform/Foundation.h>

#include <vector>

namespace {

// Per thread, the worker whose run cycle that thread is in; RunScope saves and restores the
// previous value, so scopes nest.
thread_local LV2Worker* runningWorker = nullptr;

} // namespace

LV2Worker::LV2Worker()
    : schedule_{this, &LV2Worker::schedule}, workBuffer_(new uint8_t[kRingBytes]),
      responseBuffer_(new uint8_t[kRingBytes]) {
    // Started in the body, after every member is constructed, so `run` never sees a half-built
    // ring or semaphore.
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

LV2Worker::~LV2Worker() { stop(); }

void LV2Worker::stop() {
    if (!thread_.joinable()) return;
    // The release wakes a thread blocked in acquire, so that it sees the stop request and returns
    // before the join.
    thread_.request_stop();
    wake_.release();
    thread_.join();
}

void LV2Worker::attach(const LV2_Worker_Interface* interface, LV2_Handle handle) {
    // The handle is stored before the interface, and readers load the interface first, so a
    // non-null interface implies the handle is visible.
    handle_.store(handle, std::memory_order_release);
    interface_.store(interface, std::memory_order_release);
    // Posts a wake so requests queued before attach get worked, since `run` skips them while no
    // interface is set.
    wake_.release();
}

LV2Worker::RunScope::RunScope(LV2Worker* worker) : previous_(runningWorker) { runningWorker = worker; }

LV2Worker::RunScope::~RunScope() { runningWorker = previous_; }

LV2_Worker_Status LV2Worker::schedule(LV2_Worker_Schedule_Handle handle, uint32_t size, const void* data) {
    auto* self = static_cast<LV2Worker*>(handle);
    if (size > 0 && !data) return LV2_WORKER_ERR_UNKNOWN;
    const bool inRunCycle = runningWorker == self;
    // Outside the run cycle, once the plugin can work: at once, on this thread.
    if (!inRunCycle && self->interface_.load(std::memory_order_acquire)) {
        std::lock_guard lock(self->workLock_);
        // The plugin's work status is returned directly; any responses it writes wait in
        // responses_ for the next delivery.
        return self->doWork(size, data);
    }
    // Counted before it becomes visible, so the worker never finishes more than was asked.
    self->requested_.fetch_add(1, std::memory_order_acq_rel);
    if (!self->requests_.write(data, size)) {
        self->requested_.fetch_sub(1, std::memory_order_acq_rel);
        return LV2_WORKER_ERR_NO_SPACE;
    }
    self->wake_.release();
    return LV2_WORKER_SUCCESS;
}

// Called by the plugin from its work function, which runs under workLock_:
// one writer at a time.
LV2_Worker_Status LV2Worker::respond(LV2_Worker_Respond_Handle handle, uint32_t size, const void* data) {
    auto* self = static_cast<LV2Worker*>(handle);
    if (size > 0 && !data) return LV2_WORKER_ERR_UNKNOWN;
    return self->responses_.write(data, size) ? LV2_WORKER_SUCCESS : LV2_WORKER_ERR_NO_SPACE;
}

LV2_Worker_Status LV2Worker::doWork(uint32_t size, const void* data) {
    const LV2_Worker_Interface* interface = interface_.load(std::memory_order_acquire);
    if (!interface || !interface->work) return LV2_WORKER_ERR_UNKNOWN;
    return interface->work(handle_.load(std::memory_order_acquire), &LV2Worker::respond, this, size, data);
}

void LV2Worker::run(std::stop_token stop) {
    while (true) {
        wake_.acquire();
        if (stop.stop_requested()) return;
        // A wake before attach does nothing; the queued requests wait for the wake that attach
        // posts.
        if (!interface_.load(std::memory_order_acquire)) continue;
        uint32_t size = 0;
        // Drains every pending request per wake, since several schedules may have posted before
        // this thread ran.
        while (requests_.read(workBuffer_.get(), kRingBytes, &size)) {
            {
                std::lock_guard lock(workLock_);
                doWork(size, workBuffer_.get());
            }
            // Counted only after the work returns, so `idle` stays false while a request is being
            // worked on.
            finished_.fetch_add(1, std::memory_order_acq_rel);
            if (stop.stop_requested()) return;
        }
    }
}

void LV2Worker::deliverResponses() {
    const LV2_Worker_Interface* interface = interface_.load(std::memory_order_acquire);
    if (!interface) return;
    LV2_Handle handle = handle_.load(std::memory_order_acquire);
    uint32_t size = 0;
    // Responses are taken only when the plugin has work_response; otherwise they stay in the ring.
    if (interface->work_response)
        while (responses_.read(responseBuffer_.get(), kRingBytes, &size))
            interface->work_response(handle, size, responseBuffer_.get());
    // end_run is called whenever an interface is attached, even when no response arrived.
    if (interface->end_run) interface->end_run(handle);
}

bool LV2Worker::idle() const {
    return finished_.load(std::memory_order_acquire) == requested_.load(std::memory_order_acquire);
}

bool LV2Worker::waitIdle(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Polls once per millisecond; it neither takes a lock nor wakes the worker.
    while (!idle()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
