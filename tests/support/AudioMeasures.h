// Measures of audio in the tests. Each looks at the samples of the half-open
// range [from, to), clipped to the samples there are; an empty range measures
// 0. Interleaved audio is measured over all its channels at once (give the
// range in samples, that is frames times channels).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

namespace testsupport {

inline constexpr size_t kToTheEnd = std::numeric_limits<size_t>::max();

// The largest absolute sample.
float peak(std::span<const float> samples, size_t from = 0, size_t to = kToTheEnd);
int peak(std::span<const int16_t> samples, size_t from = 0, size_t to = kToTheEnd);
// The root mean square of the samples.
double rms(std::span<const float> samples, size_t from = 0, size_t to = kToTheEnd);
// Index of the first sample at or after `from` that is not exactly 0;
// nothing when there is none.
std::optional<size_t> firstNonZero(std::span<const float> samples, size_t from = 0);

}  // namespace testsupport
