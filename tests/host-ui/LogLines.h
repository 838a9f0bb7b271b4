// Reading what the host and the probe plugin's editor write to their logs:
// the lines of a file, lines counted, and fragments looked for in order.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace uitest {

// The lines of a file, in order; none when it cannot be read (yet).
std::vector<std::string> readLines(const std::string& path);

size_t countLinesEqualTo(const std::vector<std::string>& lines, const std::string& text);
size_t countLinesStartingWith(const std::vector<std::string>& lines, const std::string& prefix);

// True when the fragments appear in this order, each in a later line than the one before.
bool appearInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& fragments);

// The lines as one text, each ended by a newline, for failure messages.
std::string joined(const std::vector<std::string>& lines);

}  // namespace uitest
