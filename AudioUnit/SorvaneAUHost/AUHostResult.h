// The outcome of every engine operation: how much it did (frames rendered, or
// events scheduled), whether it did everything it was asked to, and why not.
//
// Three shapes, and only these:
//   completed(n)        everything was done;
//   stopped(n, reason)  it ended early for a reason that is not a failure of
//                       the request (the plugin's render failed, another
//                       connection stopped the stream): the n units done stand
//                       and the reply is "ok" with them;
//   failed(error, n)    the request failed: the reply is the error, even when
//                       n units were done before the failure.
// A command handler therefore needs one test, ok(), to choose its reply.
#pragma once

#include <Platform/Foundation.h>

#include <cstdint>
#include <utility>

class [[nodiscard]] AUHostResult {
public:
    static AUHostResult completed(uint64_t count = 0) { return AUHostResult(count, true, false, nullptr); }
    static AUHostResult stopped(uint64_t count, NSErrorPtr reason = nullptr) {
        return AUHostResult(count, false, false, std::move(reason));
    }
    static AUHostResult failed(NSErrorPtr error, uint64_t count = 0) {
        return AUHostResult(count, false, true, std::move(error));
    }

    // False only for failed(): the reply is an error.
    bool ok() const { return !failed_; }
    // Everything asked for was done.
    bool isCompleted() const { return completed_; }
    // Frames rendered, or events scheduled, before the operation ended.
    uint64_t count() const { return count_; }
    // Why it failed or stopped; null when it completed (or stopped without a reason).
    const NSErrorPtr& error() const { return error_; }

private:
    AUHostResult(uint64_t count, bool completed, bool failed, NSErrorPtr error)
        : count_(count), completed_(completed), failed_(failed), error_(std::move(error)) {}

    uint64_t count_;
    bool completed_;
    bool failed_;
    NSErrorPtr error_;
};
