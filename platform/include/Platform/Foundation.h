// Foundation stand-ins: the log facility and error values.
#pragma once

#include <cstdarg>
#include <memory>
#include <string>

// One line per message on standard error, behind a date/time/program/[pid:tid]
// prefix, written with a single write call so lines of different threads never
// interleave. printf-style format; a trailing line feed is not needed.
//
// The log never floods: a message identical to the one before it is not
// written again but counted, and the burst ends with a line "last message
// repeated N times" when a different message comes, when its repeats have
// been held back for a second, on NSLogFlush, and when the process exits.
//
// The log never blocks a render thread (one inside a RenderThreadScope): its
// lines are formatted into a queue of fixed slots (up to 239 bytes a line;
// longer ones end in " [truncated]") without a lock, an allocation or a
// system call, and written by the log's own thread within milliseconds, or
// by the next line logged on another thread, which writes them first. Lines
// that find the queue full are counted and the count is logged in their place.
// The log's thread starts with the first line logged on any other thread,
// the first NSLogFlush or the first render block made (AUAudioUnit::renderBlock).
void NSLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void NSLogv(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
// Writes what the log holds back (queued lines, the count of a burst) and
// ends the burst, so that the next line is written whatever it says. Does
// nothing on a render thread.
void NSLogFlush();

// Marks the calling thread as a render thread for the scope's lifetime
// (scopes nest). On macOS the system knows a real-time thread by its
// scheduling class; here the platform's render blocks open a scope around
// every call, and hosts that render otherwise may open their own.
class RenderThreadScope {
public:
    RenderThreadScope() noexcept;
    ~RenderThreadScope();
    RenderThreadScope(const RenderThreadScope&) = delete;
    RenderThreadScope& operator=(const RenderThreadScope&) = delete;
};
bool isRenderThread() noexcept;

// Error value: domain, code and a human-readable description (empty when the
// error has none).
struct NSError {
    std::string domain;
    long code = 0;
    std::string localizedDescription;
};
using NSErrorPtr = std::shared_ptr<const NSError>;

inline NSErrorPtr makeError(std::string domain, long code, std::string description = {}) {
    return std::make_shared<const NSError>(NSError{std::move(domain), code, std::move(description)});
}

// Domain of errors that carry a platform status code.
inline constexpr const char* NSOSStatusErrorDomain = "NSOSStatusErrorDomain";
