/*
 * Runs the effect's audio exchange for one render cycle. exchangeCycle classifies the host's
 * buffers once per cycle, then walks the rings in stretches that stop at the ring's end and
 * continues from index 0. Each stretch goes to the kernel for that layout. Only the separate and
 * in-place kernels are marked __restrict and cloned for FMA. The returned ring position is the
 * caller's only state between cycles.
 */
#include "ExchangeKernels.h"

#include <algorithm>
#include <cmath>

namespace exchangekernels {

// The two common layouts are vectorised and built once more for processors
// with fused multiply-add instructions (chosen when the module loads).

__attribute__((target_clones("fma", "default"))) void
exchangeSeparate(const float* __restrict inL, const float* __restrict inR, float* __restrict outL,
                 float* __restrict outR, const float* __restrict fromApplication, float* __restrict toApplication,
                 float gain, size_t count) noexcept {
    // With every pointer declared __restrict, the compiler may vectorise this loop.
    for (size_t i = 0; i < count; ++i) {
        toApplication[i] = inL[i] + inR[i];
        outL[i] = std::fma(gain, inL[i], fromApplication[i]);
        outR[i] = std::fma(gain, inR[i], fromApplication[i]);
    }
}

__attribute__((target_clones("fma", "default"))) void
exchangeInPlace(float* __restrict left, float* __restrict right, const float* __restrict fromApplication,
                float* __restrict toApplication, float gain, size_t count) noexcept {
    // Left and right are both read and written, so a frame's values are loaded before either
    // store.
    for (size_t i = 0; i < count; ++i) {
        const float l = left[i], r = right[i], application = fromApplication[i];
        toApplication[i] = l + r;
        left[i] = std::fma(gain, l, application);
        right[i] = std::fma(gain, r, application);
    }
}

// No __restrict: each frame is loaded into locals before its own outputs are stored, so
// overlapping buffers stay correct within a frame.
void exchangeAnyLayout(const float* inL, const float* inR, float* outL, float* outR, const float* fromApplication,
                       float* toApplication, float gain, size_t count) noexcept {
    for (size_t i = 0; i < count; ++i) {
        const float l = inL[i], r = inR[i], application = fromApplication[i];
        toApplication[i] = l + r;
        outL[i] = std::fma(gain, l, application);
        outR[i] = std::fma(gain, r, application);
    }
}

namespace {

// Half-open byte ranges intersect. With count 4, a at 0x1000 and b at 0x1010: 0x1000 < 0x1020
// holds, but 0x1010 < 0x1010 does not, so adjacent buffers do not overlap.
bool overlap(const float* a, const float* b, size_t count) {
    const auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
    const uintptr_t bytes = count * sizeof(float);
    return x < y + bytes && y < x + bytes;
}

enum class BufferLayout { separate, inPlace, other };

// In place needs outputs equal to inputs and the two channels apart. Separate needs each output
// apart from the other output and from both inputs; the inputs are only read, so they are not
// compared with each other.
BufferLayout layoutOf(const CycleBuffers& b, size_t count) {
    if (b.outputLeft == b.inputLeft && b.outputRight == b.inputRight && !overlap(b.inputLeft, b.inputRight, count))
        return BufferLayout::inPlace;
    const bool apart = !overlap(b.outputLeft, b.outputRight, count) && !overlap(b.outputLeft, b.inputLeft, count) &&
                       !overlap(b.outputLeft, b.inputRight, count) && !overlap(b.outputRight, b.inputLeft, count) &&
                       !overlap(b.outputRight, b.inputRight, count);
    return apart ? BufferLayout::separate : BufferLayout::other;
}

} // namespace

uint64_t exchangeCycle(const CycleBuffers& buffers, const Rings& rings, uint64_t position, float gain,
                       size_t frames) noexcept {
    const BufferLayout layout = layoutOf(buffers, frames);
    // Reducing position modulo length lets callers pass any counter.
    position %= rings.length;
    size_t done = 0;
    // Stretch by stretch up to the end of the rings, then from index 0.
    while (done < frames) {
        // The stretch is the smaller of the frames left and the distance to the ring's end. With
        // length 1000, position 900 and 256 frames, the first stretch covers 100 frames, position
        // wraps to 0, the second covers 156, and 156 is returned.
        const size_t stretch = size_t(std::min<uint64_t>(frames - done, rings.length - position));
        const float* from = rings.fromApplication + position;
        float* to = rings.toApplication + position;
        switch (layout) {
        case BufferLayout::separate:
            exchangeSeparate(buffers.inputLeft + done, buffers.inputRight + done, buffers.outputLeft + done,
                             buffers.outputRight + done, from, to, gain, stretch);
            break;
        case BufferLayout::inPlace:
            exchangeInPlace(buffers.outputLeft + done, buffers.outputRight + done, from, to, gain, stretch);
            break;
        case BufferLayout::other:
            exchangeAnyLayout(buffers.inputLeft + done, buffers.inputRight + done, buffers.outputLeft + done,
                              buffers.outputRight + done, from, to, gain, stretch);
            break;
        }
        done += stretch;
        position += stretch;
        if (position == rings.length) position = 0;
    }
    return position;
}

} // namespace exchangekernels
