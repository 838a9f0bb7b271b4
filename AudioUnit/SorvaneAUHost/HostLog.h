// The host's log lines. Every message goes through here: ids, paths and
// error texts come from clients and plugins, and a line feed or another
// control character inside them must not start a line of its own (or move the
// cursor of whoever reads the log), so control characters are written escaped.
#pragma once

#include <string>
#include <string_view>

// NSLog with the message's control characters escaped. Never throws: a line
// that cannot be made when memory runs out is dropped.
void hostLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The text with each control character (below 0x20, and 0x7F) written as
// \n, \r, \t or \xHH; everything else unchanged.
std::string escapeControlCharacters(std::string_view text);
