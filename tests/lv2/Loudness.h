// Sound compared by its loudness over time: plugins that are not bit for bit
// repeatable (setBfree's rotary speaker starts over when its settings are
// restored) still give the same curve, which a different program or
// different controls change far more.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace lv2test {

// Short-time loudness of both channels together: RMS over 50 ms windows.
inline std::vector<double> envelope(const std::vector<float>& left, const std::vector<float>& right) {
    constexpr size_t kWindow = 2205;
    std::vector<double> windows;
    for (size_t i = 0; i + kWindow <= std::min(left.size(), right.size()); i += kWindow) {
        double sum = 0;
        for (size_t j = i; j < i + kWindow; ++j) sum += double(left[j]) * left[j] + double(right[j]) * right[j];
        windows.push_back(std::sqrt(sum / (2 * kWindow)));
    }
    return windows;
}

// The largest difference of two loudness curves, relative to the loudest
// window of the first.
inline double loudnessDistance(const std::vector<double>& reference, const std::vector<double>& other) {
    double worst = 0, loudest = 0;
    for (size_t i = 0; i < std::min(reference.size(), other.size()); ++i) {
        worst = std::max(worst, std::fabs(reference[i] - other[i]));
        loudest = std::max(loudest, reference[i]);
    }
    return loudest > 0 ? worst / loudest : worst;
}

}  // namespace lv2test
