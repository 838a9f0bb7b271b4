/*
 * Builds host sessions for the LV2 tests and converts what the host produces into float stereo.
 * Each session's environment hides the display and chooses the LV2 search path. List replies are
 * searched by plugin name, and WAV files and ring files are split into left and right channels.
 */
#include "LV2HostSupport.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace lv2test {

namespace {

hosttest::Environment environmentFor(bool probeOnly, hosttest::Environment extra) {
    hosttest::Environment environment = std::move(extra);
    // These two keys are written after the caller's `extra` entries are moved in, so `extra`
    // cannot override DISPLAY or LV2_PATH.
    environment["DISPLAY"] = std::nullopt;
    environment["LV2_PATH"] = probeOnly ? std::optional<std::string>(kProbePath) : std::nullopt;
    return environment;
}

}  // namespace

Host::Host(bool probeOnly, hosttest::Environment extra)
    : HostSession(false, environmentFor(probeOnly, std::move(extra))) {}

std::vector<std::string> Host::probeLines(const std::string& prefix) const {
    return hostaudio::linesStartingWith(probeLog(), prefix);
}

std::string identifierNamed(const json& listReply, const std::string& name) {
    if (!listReply.contains("plugins")) return {};
    // The first plugin whose name matches wins; a plugin without an identifier field yields an
    // empty string, the same as no match.
    for (const auto& plugin : listReply.at("plugins"))
        if (plugin.value("name", "") == name) return plugin.value("identifier", "");
    return {};
}

std::optional<Audio> readWav(const std::string& path) {
    const auto wav = hostaudio::readWav(path);
    if (!wav || wav->channels != 2) return std::nullopt;
    Audio audio;
    for (size_t i = 0; i < size_t(wav->frames); ++i) {
        // Integer samples are interleaved left, right, and scaled by 1/32768, so -32768 becomes
        // -1.0 and 16384 becomes 0.5.
        audio.left.push_back(float(wav->samples[2 * i]) / 32768.0f);
        audio.right.push_back(float(wav->samples[2 * i + 1]) / 32768.0f);
    }
    return audio;
}

std::optional<Audio> readRing(const std::string& path, size_t frames) {
    const auto ring = hostaudio::readRing(path);
    // Interleaved stereo needs two samples per frame: 100 frames need at least 200 samples, or
    // nothing is returned.
    if (!ring || ring->samples.size() < frames * 2) return std::nullopt;
    Audio audio;
    for (size_t i = 0; i < frames; ++i) {
        audio.left.push_back(ring->samples[2 * i]);
        audio.right.push_back(ring->samples[2 * i + 1]);
    }
    return audio;
}

}  // namespace lv2test
