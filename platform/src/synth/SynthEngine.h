// The synthesiser behind the platform's instruments: 16 MIDI channels, a
// fixed pool of voices, deterministic output. Nothing here allocates after
// construction, so every call may run on a real-time thread. Everything but
// the channel setups belongs to the render thread.
#pragma once

#include "SynthVoice.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

class SynthEngine {
public:
    static constexpr size_t kVoiceCount = 64;
    static constexpr size_t kChannelCount = 16;

    // What the instrument's parameters set.
    struct Settings {
        float gain = 1.0f;        // output level, linear
        double tuningCents = 0;   // added to every note
        double bendRangeSemitones = 2;
        VoiceShaping shaping;     // for notes that start from now on
        bool operator==(const Settings&) const = default;
    };

    // Bank and program of a channel: the part of a channel that belongs to
    // the instrument's state rather than to the performance. Any thread may
    // read or set it; program changes and bank selects arriving as MIDI set
    // it too, and notes take it when they start.
    struct ChannelSetup {
        uint8_t bankMSB = 121, bankLSB = 0, program = 0;
        bool operator==(const ChannelSetup&) const = default;
    };

    SynthEngine();
    ~SynthEngine();

    // Silences every voice and resets every channel's controllers for output
    // at this sample rate; channel setups stay as they are.
    void prepare(double sampleRate);
    // Render thread, before rendering. A change of tuning or bend range
    // retunes the notes that sound.
    void setSettings(const Settings& settings);
    // Any thread.
    ChannelSetup channelSetup(size_t channel) const;
    void setChannelSetup(size_t channel, ChannelSetup setup);
    // One channel message (note on/off, controller, program change, pitch bend).
    void handleMIDI(const uint8_t* bytes, size_t length);
    // A bank select or program change, applied to the channel's setup at once
    // from any thread; false (nothing done) for every other message.
    bool handleSetupMessage(const uint8_t* bytes, size_t length);
    // Writes (not adds) `frames` frames; `right` may be null for mono output.
    void render(float* left, float* right, uint32_t frames);

    size_t activeVoiceCount() const;

private:
    struct Channel {
        uint8_t volume = 100, expression = 127, pan = 64;
        bool sustainPedal = false;
        int pitchBend = 0; // -8192 .. 8191
    };

    void noteOn(uint8_t channel, uint8_t note, uint8_t velocity);
    void noteOff(uint8_t channel, uint8_t note);
    void controlChange(uint8_t channel, uint8_t controller, uint8_t value);
    void pitchBend(uint8_t channel, int value);
    void releasePedalHeld(uint8_t channel);
    SynthVoice& voiceToStart();
    double noteFrequency(uint8_t channel, uint8_t note) const;
    void retune(uint8_t channel);
    // Changes one field of a channel's setup, without losing a concurrent
    // change of another field.
    template <class Change>
    void changeSetup(uint8_t channel, Change change);

    std::unique_ptr<std::array<SynthVoice, kVoiceCount>> voices_;
    std::array<Channel, kChannelCount> channels_{};
    std::array<std::atomic<uint32_t>, kChannelCount> setups_; // packed ChannelSetup
    Settings settings_;
    double sampleRate_ = 44100.0;
    uint64_t noteCounter_ = 0;
};
