// The audio work of one render cycle of the effect, as pure functions over
// plain buffers: the host's stereo input goes to the application's input
// ring as a mono sum, and the output is the application's audio plus the
// input scaled by the dry gain, with one rounding per sample (a fused
// multiply-add). No state, no allocation, no lock, no system call: callable
// on a render thread, and by benchmarks and tests directly.
#pragma once

#include <cstddef>
#include <cstdint>

namespace exchangekernels {

// The cycle's host buffers: the input just pulled, the output to fill. The
// output may be the input itself (in place) or overlap it in any other way.
struct CycleBuffers {
    const float* inputLeft;
    const float* inputRight;
    float* outputLeft;
    float* outputRight;
};

// The two rings shared with the application, both `length` floats long.
struct Rings {
    const float* fromApplication;  // the "_out" file: read
    float* toApplication;          // the "_in" file: written
    uint64_t length;
};

// For i in [0, frames), with k = (position + i) mod length:
//   toApplication[k] = inL[i] + inR[i]
//   outL[i] = fma(gain, inL[i], fromApplication[k]), outR[i] likewise.
// Returns (position + frames) mod length, the next cycle's first index.
// Requires length > 0.
uint64_t exchangeCycle(const CycleBuffers& buffers, const Rings& rings, uint64_t position, float gain,
                       size_t frames) noexcept;

// One contiguous stretch (no wrap) in each buffer layout; exchangeCycle
// picks the one that fits the host's buffers.
// Output buffers of their own, apart from each other and from the input.
void exchangeSeparate(const float* inL, const float* inR, float* outL, float* outR, const float* fromApplication,
                      float* toApplication, float gain, size_t count) noexcept;
// The output buffers are the input buffers.
void exchangeInPlace(float* left, float* right, const float* fromApplication, float* toApplication, float gain,
                     size_t count) noexcept;
// Any other overlap: each frame is read whole before it is written.
void exchangeAnyLayout(const float* inL, const float* inR, float* outL, float* outR, const float* fromApplication,
                       float* toApplication, float gain, size_t count) noexcept;

} // namespace exchangekernels
