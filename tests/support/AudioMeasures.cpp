/*
 * Measures sample spans for the tests. The peak and RMS measures go through range(), which clips
 * the requested bounds to the span, so an end past the span, such as kToTheEnd, means "to the
 * end". An empty range measures 0.
 */
#include "AudioMeasures.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace testsupport {

namespace {

// The range clipped to the samples there are; empty when from >= to.
template <class Sample>
std::span<const Sample> range(std::span<const Sample> samples, size_t from, size_t to) {
    // Example: with 100 samples, from 90 and to kToTheEnd, `to` becomes 100 and the result is
    // subspan(90, 10). With from 120 the result is empty.
    to = std::min(to, samples.size());
    return from < to ? samples.subspan(from, to - from) : std::span<const Sample>();
}

}  // namespace

float peak(std::span<const float> samples, size_t from, size_t to) {
    float result = 0;
    for (const float sample : range(samples, from, to)) result = std::max(result, std::fabs(sample));
    return result;
}

int peak(std::span<const int16_t> samples, size_t from, size_t to) {
    int result = 0;
    // Widened to int before abs, so that -32768 gives 32768 instead of overflowing an int16_t.
    for (const int16_t sample : range(samples, from, to)) result = std::max(result, std::abs(int(sample)));
    return result;
}

double rms(std::span<const float> samples, size_t from, size_t to) {
    const auto measured = range(samples, from, to);
    // An empty range returns 0 here rather than dividing by zero below.
    if (measured.empty()) return 0;
    double sum = 0;
    // Squares are summed in double, so long runs of float samples keep their precision.
    for (const float sample : measured) sum += double(sample) * sample;
    return std::sqrt(sum / double(measured.size()));
}

std::optional<size_t> firstNonZero(std::span<const float> samples, size_t from) {
    for (size_t i = from; i < samples.size(); ++i)
        if (samples[i] != 0.0f) return i;
    return std::nullopt;
}

}  // namespace testsupport
