/*
 * Writes and reads two-channel 32-bit float WAV files through libsndfile. It converts between
 * StereoSignal's separate left and right vectors and the interleaved frames libsndfile transfers.
 * Writing takes its frame count from left, so right must be at least as long.
 */
#include "StereoWav.h"

#include <sndfile.h>

#include <stdexcept>
#include <string>

namespace effecttest {

void writeStereoWav(const std::filesystem::path& path, const StereoSignal& signal) {
    SF_INFO info{};
    info.samplerate = signal.sampleRate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    // sf_strerror(nullptr) gives the error text of the last failed sf_open.
    if (!file) throw std::runtime_error("cannot write " + path.string() + ": " + sf_strerror(nullptr));
    // Frame i occupies slots 2i (left) and 2i + 1 (right); for example, frame 3 fills slots 6 and
    // 7.
    std::vector<float> interleaved(signal.frames() * 2);
    for (size_t i = 0; i < signal.frames(); ++i) {
        interleaved[2 * i] = signal.left[i];
        interleaved[2 * i + 1] = signal.right[i];
    }
    const sf_count_t written = sf_writef_float(file, interleaved.data(), sf_count_t(signal.frames()));
    // The file is closed before the count check, so a short write still releases it before
    // throwing.
    sf_close(file);
    if (written != sf_count_t(signal.frames())) throw std::runtime_error("short write to " + path.string());
}

StereoSignal readStereoWav(const std::filesystem::path& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) throw std::runtime_error("cannot read " + path.string() + ": " + sf_strerror(nullptr));
    if (info.channels != 2) {
        sf_close(file);
        throw std::runtime_error(path.string() + " has " + std::to_string(info.channels) + " channels");
    }
    // The buffer is sized from the frame count the header reports, two floats per frame.
    std::vector<float> interleaved(size_t(info.frames) * 2);
    const sf_count_t read = sf_readf_float(file, interleaved.data(), info.frames);
    sf_close(file);
    StereoSignal signal;
    signal.sampleRate = info.samplerate;
    // Only frames actually read are kept, so a truncated file yields a shorter signal, not zero
    // padding.
    for (sf_count_t i = 0; i < read; ++i) {
        signal.left.push_back(interleaved[size_t(2 * i)]);
        signal.right.push_back(interleaved[size_t(2 * i + 1)]);
    }
    return signal;
}

} // namespace effecttest
