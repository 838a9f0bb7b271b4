// The log facility's entry points: a line logged on a render thread is
// queued, any other is written at once (after what render threads queued).
#include <Platform/Foundation.h>

#include "LogStamp.h"
#include "LogWriter.h"
#include "RenderLogQueue.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

std::string formatMessage(const char* format, va_list args) {
    va_list measure;
    va_copy(measure, args);
    const int length = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length <= 0) return {};
    std::string text(size_t(length) + 1, '\0');
    vsnprintf(text.data(), text.size(), format, args);
    text.resize(size_t(length));
    return text;
}

} // namespace

void NSLogv(const char* format, va_list args) {
    const LogStamp stamp = LogStamp::now();
    if (isRenderThread()) {
        RenderLogQueue::shared().push(stamp, format, args);
        return;
    }
    const std::string message = formatMessage(format, args);
    LogWriter& writer = LogWriter::shared();
    writer.startThread();
    writer.write(message, stamp);
}

void NSLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    NSLogv(format, args);
    va_end(args);
}

void NSLogFlush() {
    if (isRenderThread()) return;
    LogWriter& writer = LogWriter::shared();
    writer.startThread();
    writer.flush();
}

