/*
 * Test fixtures for the effect tests. LogCapture redirects the process's standard error into a
 * temporary file and parses the effect's tagged lines back out of it. StreamFiles creates and
 * inspects one stream's control file and two sample rings as raw native floats. Every log query
 * rereads the whole file, so counts and waits see everything logged since construction. The ring
 * and control helpers open the files afresh on each call and share no state beyond location and
 * name.
 */
#include "TestSupport.h"

#include <Platform/Foundation.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace effecttest {

namespace {

// Reads the whole file as bytes; a missing or unreadable file gives an empty vector, not an error.
std::vector<char> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Truncates any existing content, so writing a shorter buffer also shrinks the file.
void writeFile(const fs::path& path, const void* data, size_t bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), std::streamsize(bytes));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

} // namespace

LogCapture::LogCapture() {
    std::string pattern = (fs::temp_directory_path() / "sorvane-fx-log-XXXXXX").string();
    // mkstemp replaces the trailing XXXXXX inside the string itself, so pattern holds the real
    // file name afterwards.
    const int fd = mkstemp(pattern.data());
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    path_ = pattern;
    // The original standard error is kept so the destructor can put it back; after dup2,
    // descriptor 2 refers to the temporary file, which is why fd itself can be closed.
    savedStderr_ = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
}

LogCapture::~LogCapture() {
    // Standard error is restored before text() runs, so the echo below goes to the real stream
    // instead of back into the file being read.
    dup2(savedStderr_, STDERR_FILENO);
    close(savedStderr_);
    const std::string captured = text();
    if (!captured.empty()) (void)!write(STDERR_FILENO, captured.data(), captured.size());
    std::error_code ignored;
    fs::remove(path_, ignored);
}

std::string LogCapture::text() const {
    // NSLogFlush is called first so that buffered messages reach the file before it is read.
    NSLogFlush();
    const auto bytes = readFile(path_);
    return std::string(bytes.begin(), bytes.end());
}

// The log folds a burst of one message into the message and a count of its
// repeats; the messages come back here as they were logged.
std::vector<std::string> LogCapture::effectMessages() const {
    std::vector<std::string> messages;
    std::istringstream lines(text());
    bool lastWasEffect = false;
    for (std::string line; std::getline(lines, line);) {
        unsigned long repeats = 0;
        char end = 0;
        const auto tail = line.find("] last message repeated ");
        // Only a line ending right after "times" counts: with any trailing character %c also
        // matches and sscanf returns 2. The +2 skips the "] " before the phrase.
        if (tail != std::string::npos &&
            std::sscanf(line.c_str() + tail + 2, "last message repeated %lu times%c", &repeats, &end) == 1) {
            // A repeat line does not reset lastWasEffect, so back-to-back repeat lines keep
            // expanding the same message; "[SORVANE] x" followed by "last message repeated 3
            // times" yields four copies. back() is copied first because insert may reallocate and
            // invalidate the reference.
            if (lastWasEffect) messages.insert(messages.end(), repeats, std::string(messages.back()));
            continue;
        }
        const auto tag = line.find("[SORVANE]");
        lastWasEffect = tag != std::string::npos;
        if (lastWasEffect) messages.push_back(line.substr(tag));
    }
    return messages;
}

size_t LogCapture::count(const std::string& message) const {
    size_t n = 0;
    for (const auto& line : effectMessages())
        if (line == message) ++n;
    return n;
}

size_t LogCapture::countStartingWith(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& line : effectMessages())
        if (line.compare(0, prefix.size(), prefix) == 0) ++n;
    return n;
}

bool LogCapture::waitFor(const std::string& message, size_t times) const {
    // Each poll reparses the whole log through count().
    return waitUntil([&] { return count(message) >= times; });
}

bool LogCapture::waitForStartOf(const std::string& prefix, size_t times) const {
    return waitUntil([&] { return countStartingWith(prefix) >= times; });
}

size_t mappingsBelow(const fs::path& directory) {
    std::ifstream maps("/proc/self/maps");
    size_t n = 0;
    for (std::string line; std::getline(maps, line);)
        if (line.find(directory.string() + "/") != std::string::npos) ++n;
    return n;
}

fs::path StreamFiles::path(const std::string& suffix) const { return location / (name + suffix); }

void StreamFiles::createControl(float gain, size_t bytes) const {
    std::vector<char> data(bytes, 0);
    // Word 2 occupies bytes 8 to 11, so a control file shorter than 12 bytes stays all zero.
    if (bytes >= 12) std::memcpy(data.data() + 8, &gain, sizeof gain);
    writeFile(path("_ctl"), data.data(), data.size());
}

void StreamFiles::createRing(const std::string& suffix, const std::vector<float>& samples) const {
    writeFile(path(suffix), samples.data(), samples.size() * sizeof(float));
}

std::vector<float> StreamFiles::readRing(const std::string& suffix) const {
    const auto bytes = readFile(path(suffix));
    // Trailing bytes that do not fill a whole float are dropped: a 10-byte file gives two samples.
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

std::vector<char> StreamFiles::readBytes(const std::string& suffix) const { return readFile(path(suffix)); }

float StreamFiles::controlWord(size_t index) const {
    const auto bytes = readFile(path("_ctl"));
    float value = 0;
    // Word index needs (index + 1) * 4 bytes, so word 2 of an 8-byte file reads as 0.
    if (bytes.size() >= (index + 1) * sizeof(float)) std::memcpy(&value, bytes.data() + index * sizeof(float), sizeof value);
    return value;
}

void StreamFiles::setControlWord(size_t index, float value) const {
    // Opened without O_CREAT or O_TRUNC, so the file must already exist and the other words keep
    // their values.
    const int fd = open(path("_ctl").c_str(), O_WRONLY);
    if (fd < 0) throw std::runtime_error("cannot open the control file");
    const bool written = pwrite(fd, &value, sizeof value, off_t(index * sizeof(float))) == ssize_t(sizeof value);
    close(fd);
    if (!written) throw std::runtime_error("cannot write control word");
}

void StreamFiles::createAll(size_t ringLength, float gain, float fromApplication, float fill) const {
    createControl(gain);
    createRing("_out", std::vector<float>(ringLength, fromApplication));
    createRing("_in", std::vector<float>(ringLength, fill));
}

} // namespace effecttest
