// Stereo 32-bit float WAV files, written and read back through libsndfile.
#pragma once

#include <filesystem>
#include <vector>

namespace effecttest {

struct StereoSignal {
    int sampleRate = 44100;
    std::vector<float> left, right;
    size_t frames() const { return left.size(); }
};

void writeStereoWav(const std::filesystem::path& path, const StereoSignal& signal);
// Throws when the file cannot be read or is not stereo.
StereoSignal readStereoWav(const std::filesystem::path& path);

} // namespace effecttest
