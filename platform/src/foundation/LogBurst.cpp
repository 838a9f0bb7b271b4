/*
 * fold counts lines equal to the current message. start makes a new message current, and
 * takeRepeats hands over the count and resets it while the message stays current. end forgets the
 * message.
 */
#include "LogBurst.h"

std::string LogBurst::Repeats::line() const {
    return "last message repeated " + std::to_string(count) + " times";
}

bool LogBurst::fold(std::string_view message, const LogStamp& stamp) {
    if (message_ && *message_ == message) {
        // The first repeat of a held run records its time, which heldSince reports.
        if (repeats_++ == 0) firstHeldNanoseconds_ = stamp.unixNanoseconds;
        lastStamp_ = stamp;
        return true;
    }
    return false;
}

void LogBurst::start(std::string_view message) {
    message_.emplace(message);
    repeats_ = 0;
}

std::optional<LogBurst::Repeats> LogBurst::takeRepeats() {
    if (repeats_ == 0) return std::nullopt;
    const Repeats repeats{repeats_, lastStamp_};
    repeats_ = 0;
    return repeats;
}

void LogBurst::end() {
    message_.reset();
    repeats_ = 0;
}
