// Fixed values of the host's audio path (constants, never settings).
#pragma once

#include <cstdint>

inline constexpr double kHostSampleRate = 44100.0;
inline constexpr uint32_t kHostChannels = 2;
// Frames per render call, at most.
inline constexpr uint32_t kRenderBlockFrames = 512;
// Release tail rendered after a note's duration (half a second).
inline constexpr uint64_t kReleaseTailFrames = 22050;
