// Folding of identical lines, as system loggers do: a message that repeats
// the one before it is not written again but counted, and the count is
// written as "last message repeated N times" when the burst is closed.
// Holds no lock of its own: its owner (the log writer) serialises the calls.
#pragma once

#include "LogStamp.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class LogBurst {
public:
    // The line that reports the repeats held back, and the stamp of the last
    // repeat (when and where the burst was last seen).
    struct Repeats {
        uint64_t count;
        LogStamp lastStamp;
        std::string line() const;
    };

    // True when `message` repeats the burst's message: it has been counted
    // and is not to be written. Otherwise nothing changes; the caller writes
    // the repeats of the burst that ends (takeRepeats), then the message, and
    // starts a burst with it.
    bool fold(std::string_view message, const LogStamp& stamp);
    void start(std::string_view message);
    // The repeats counted since the message or the last take, if any; the
    // burst goes on (later repeats are counted again).
    std::optional<Repeats> takeRepeats();
    // When the first repeat still held back was logged (0 when none is).
    int64_t heldSince() const { return repeats_ ? firstHeldNanoseconds_ : 0; }
    // Forgets the message: the next line is written whatever it says.
    void end();

private:
    std::optional<std::string> message_;
    uint64_t repeats_ = 0;
    LogStamp lastStamp_{};
    int64_t firstHeldNanoseconds_ = 0;
};
