// The bounds the host puts on what one request may ask for, so that no
// request can fill the disk, exhaust memory or threads, or run without end.
// The host runs with the defaults; tests and the fuzzer lower them to reach
// the limits cheaply (there is no run-time setting for them).
#pragma once

#include <cstddef>
#include <cstdint>

struct AUHostLimits {
    // Frames of one 16-bit stereo RIFF WAVE file: its data, its 36 bytes of
    // header after the RIFF size field and that field itself must fit 2^32 - 1.
    static constexpr uint64_t kWAVFileFrameLimit = ((uint64_t(1) << 32) - 1 - 36) / 4;

    // Frames one "render" (note and release tail) or one "render_stream" may ask for.
    uint64_t maxRenderFrames = kWAVFileFrameLimit;
    // Capacity in frames of a ring the host creates for "start_stream".
    uint64_t maxRingFrames = uint64_t(1) << 32;
    // Bytes of one request line, line feed excluded (room for any plugin
    // state that "apply_preset" carries, base64-encoded).
    size_t maxRequestLineBytes = size_t(64) << 20;
    // Connections served at the same time; further ones are refused.
    size_t maxConnections = 32;
    // Events of "schedule_midi" and "midi" that may wait in one plugin's MIDI
    // schedule. The schedule of a unit holds 2048 events; the rest is kept for
    // the host's own note-on, note-off and all-sound-off, which a render must
    // always be able to send.
    size_t maxWaitingMidiEvents = 2040;

    // The longest "duration_ms" of "render": its frames plus the release tail
    // fit maxRenderFrames.
    uint64_t maxRenderDurationMs() const;
    // The note's frames for a duration: trunc(ms x 44100 / 1000), computed in
    // double precision, saturated far beyond any limit instead of wrapping.
    static uint64_t noteFramesForDuration(uint64_t durationMs);
};
