/*
 * Formats a printf-style message in two passes, one to measure it and one to write it. It then
 * escapes the control bytes and hands the text to NSLog under a fixed "%s", so nothing in the
 * message is read as a format.
 */
#include "HostLog.h"

#include <Platform/Foundation.h>

#include <cstdarg>
#include <cstdio>
#include <new>

std::string escapeControlCharacters(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass unchanged, so UTF-8 text keeps its multi-byte characters.
        if (byte >= 0x20 && byte != 0x7F) {
            escaped.push_back(c);
            continue;
        }
        switch (c) {
        case '\n': escaped += "\\n"; break;
        case '\r': escaped += "\\r"; break;
        case '\t': escaped += "\\t"; break;
        default:
            escaped += "\\x";
            escaped.push_back(kHex[byte >> 4]);
            escaped.push_back(kHex[byte & 0xF]);
        }
    }
    return escaped;
}

void hostLog(const char* format, ...) {
    va_list args, measure;
    va_start(args, format);
    // vsnprintf uses up the list it is given, so the measuring pass gets a copy and args stays
    // usable for the writing pass.
    va_copy(measure, args);
    // Logging never fails what is being logged: a line that cannot be had
    // when memory runs out is left out.
    try {
        const int length = std::vsnprintf(nullptr, 0, format, measure);
        std::string message(length > 0 ? size_t(length) : 0, '\0');
        // The size passed counts the terminating NUL, which std::string has room for. A negative
        // length from a bad format logs an empty line.
        if (length > 0) std::vsnprintf(message.data(), message.size() + 1, format, args);
        NSLog("%s", escapeControlCharacters(message).c_str());
    } catch (const std::bad_alloc&) {
    }
    va_end(measure);
    va_end(args);
}
