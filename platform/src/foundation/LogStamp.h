// When and on which thread a log line was made: taken when the line is
// logged, turned into the line's prefix when it is written.
#pragma once

#include <cstdint>

struct LogStamp {
    int64_t unixNanoseconds = 0;  // wall-clock time
    long threadId = 0;            // the kernel's id of the logging thread

    // The current time and the calling thread. No lock, no allocation; the
    // clock is read without entering the kernel, and the thread's id is asked
    // of the kernel only the first time a thread logs.
    static LogStamp now() noexcept;
    // Asks the kernel for the calling thread's id now, if it has not yet.
    static void rememberThreadId() noexcept;
    // The calling thread's id is asked again next time: the only thread of a
    // child made by fork has a new one.
    static void forgetThreadId() noexcept;
};
