/*
 * Helpers for lines of log files. readLines reads a file into a vector once, and the counting,
 * ordering and joining helpers work only on that vector, so a poll must read the file again to see
 * new lines.
 */
#include "LogLines.h"

#include <fstream>

namespace uitest {

std::vector<std::string> readLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    // getline drops each newline and still keeps a last line that has none; an unreadable file
    // yields no lines.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

size_t countLinesEqualTo(const std::vector<std::string>& lines, const std::string& text) {
    size_t count = 0;
    for (const auto& line : lines) count += line == text;
    return count;
}

size_t countLinesStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
    size_t count = 0;
    // rfind at position 0 matches only at the start of the line; an empty prefix matches every
    // line.
    for (const auto& line : lines) count += line.rfind(prefix, 0) == 0;
    return count;
}

bool appearInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& fragments) {
    size_t next = 0;
    for (const auto& fragment : fragments) {
        while (next < lines.size() && lines[next].find(fragment) == std::string::npos) ++next;
        if (next == lines.size()) return false;
        // Moves past the matched line, so each fragment needs a later line: {"a","a"} over the
        // single line "a" gives false.
        ++next;
    }
    return true;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

}  // namespace uitest
