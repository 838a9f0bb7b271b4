/*
 * Turns MIDI bytes into voice activity and renders the result. handleMIDI sends each message to a
 * note, controller or bend handler that changes the render thread's per-channel state and the
 * voice pool. Bank and program sit in per-channel atomics that any thread may read or change. A
 * note start reads its channel's setup, takes a voice (stealing one if none is free), and hands it
 * a patch plus a frequency built from bend, bend range and tuning. render clears the buffers,
 * works out each channel's gain, and lets every active voice add into them; prepare sets the
 * sample rate and clears old voices before rendering.
 */
#include "SynthEngine.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <xmmintrin.h>

namespace {

// Controller numbers as they arrive in data1 of a control change; the four mode messages are
// handled exactly like all notes off.
constexpr uint8_t kBankSelectMSB = 0, kVolume = 7, kPan = 10, kExpression = 11, kBankSelectLSB = 32,
                  kSustainPedal = 64, kAllSoundOff = 120, kResetControllers = 121, kAllNotesOff = 123,
                  kOmniOff = 124, kOmniOn = 125, kMonoOn = 126, kPolyOn = 127;

// Decaying filters and strings would otherwise crawl through denormal
// numbers, which are many times slower to compute.
class FlushDenormals {
public:
    // Keeps the thread's SSE control/status register, ORs further mode bits into it, and writes
    // the saved value back in the destructor, so the changed mode lasts only for this object's
    // scope.
    FlushDenormals() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | 0x8040); }
    ~FlushDenormals() { _mm_setcsr(saved_); }

private:
    unsigned saved_;
};

// Loudness of volume and expression follows the usual squared law; pan is
// constant-power with 64 in the middle.
void channelGains(uint8_t volume, uint8_t expression, uint8_t pan, float& left, float& right) {
    // Squared law on both controllers: volume 100 with expression 127 gives 10000/16129, about
    // 0.62, and volume 0 silences the channel.
    const float level = float(volume * volume) / (127.0f * 127.0f) * float(expression * expression) / (127.0f * 127.0f);
    // Pan 64 maps to position 63/126 = 0.5, so left and right both get cos(pi/4), about 0.707 of
    // the level; pan 0 and 1 both give full left and 127 gives full right.
    const double position = std::clamp((pan - 1) / 126.0, 0.0, 1.0);
    left = level * float(std::cos(position * 1.5707963267948966));
    right = level * float(std::sin(position * 1.5707963267948966));
}

// Puts the three fields in bits 16..23, 8..15 and 0..7 of one word, so a whole setup is loaded or
// swapped as a single atomic value and a reader never sees half a change.
uint32_t pack(SynthEngine::ChannelSetup setup) {
    return uint32_t(setup.bankMSB) << 16 | uint32_t(setup.bankLSB) << 8 | setup.program;
}

SynthEngine::ChannelSetup unpack(uint32_t packed) {
    return {uint8_t(packed >> 16), uint8_t(packed >> 8), uint8_t(packed)};
}

} // namespace

// The setup atomics are stored with the packed default here, so every channel starts on bank
// 121/0, program 0.
SynthEngine::SynthEngine() : voices_(std::make_unique<std::array<SynthVoice, kVoiceCount>>()) {
    for (auto& setup : setups_) setup.store(pack(ChannelSetup{}), std::memory_order_relaxed);
}

SynthEngine::~SynthEngine() = default;

void SynthEngine::prepare(double sampleRate) {
    // A rate of zero or below falls back to 44100. The note counter restarts, so voice ages
    // compare correctly again after the reset.
    sampleRate_ = sampleRate > 0 ? sampleRate : 44100.0;
    for (auto& voice : *voices_) voice.silence();
    channels_.fill(Channel{});
    noteCounter_ = 0;
}

void SynthEngine::setSettings(const Settings& settings) {
    // Only tuning and bend range touch sounding notes; a new gain applies at the next render, and
    // new shaping applies only to notes started afterwards.
    const bool retuned =
        settings.tuningCents != settings_.tuningCents || settings.bendRangeSemitones != settings_.bendRangeSemitones;
    settings_ = settings;
    if (retuned)
        for (uint8_t channel = 0; channel < kChannelCount; ++channel) retune(channel);
}

SynthEngine::ChannelSetup SynthEngine::channelSetup(size_t channel) const {
    // The channel wraps modulo 16 rather than indexing past the array, so channel 17 reads channel
    // 1.
    return unpack(setups_[channel % kChannelCount].load(std::memory_order_relaxed));
}

void SynthEngine::setChannelSetup(size_t channel, ChannelSetup setup) {
    setups_[channel % kChannelCount].store(pack(setup), std::memory_order_relaxed);
}

template <class Change>
void SynthEngine::changeSetup(uint8_t channel, Change change) {
    // Compare-and-swap loop: the change is applied to an unpacked copy and stored only if the word
    // is still unchanged. On failure compare_exchange_weak reloads current (including spurious
    // failures) and the change is applied again, so a bank select and a program change from two
    // threads both survive. The channel is not wrapped here and must be below 16.
    std::atomic<uint32_t>& setup = setups_[channel];
    uint32_t current = setup.load(std::memory_order_relaxed);
    while (true) {
        ChannelSetup changed = unpack(current);
        change(changed);
        if (setup.compare_exchange_weak(current, pack(changed), std::memory_order_relaxed)) return;
    }
}

size_t SynthEngine::activeVoiceCount() const {
    return size_t(std::count_if(voices_->begin(), voices_->end(), [](const SynthVoice& v) { return v.isActive(); }));
}

void SynthEngine::handleMIDI(const uint8_t* bytes, size_t length) {
    // Data bytes are masked to 7 bits and missing ones read as 0, so a two-byte note on becomes a
    // note off.
    if (!bytes || length == 0) return;
    const uint8_t status = bytes[0] & 0xF0;
    const uint8_t channel = bytes[0] & 0x0F;
    const uint8_t data1 = length > 1 ? bytes[1] & 0x7F : 0;
    const uint8_t data2 = length > 2 ? bytes[2] & 0x7F : 0;
    switch (status) {
    case 0x80: noteOff(channel, data1); break;
    case 0x90: data2 == 0 ? noteOff(channel, data1) : noteOn(channel, data1, data2); break;
    case 0xB0: controlChange(channel, data1, data2); break;
    case 0xC0: changeSetup(channel, [&](ChannelSetup& setup) { setup.program = data1; }); break;
    // The 14-bit bend value, LSB first, is centred on 8192: data 0/64 gives 0, 0/0 gives -8192 and
    // 127/127 gives 8191.
    case 0xE0: pitchBend(channel, int(data1 | (data2 << 7)) - 8192); break;
    default: break; // aftertouch and system messages change nothing here
    }
}

bool SynthEngine::handleSetupMessage(const uint8_t* bytes, size_t length) {
    if (!bytes || length < 2) return false;
    const uint8_t status = bytes[0] & 0xF0;
    const uint8_t controller = bytes[1] & 0x7F;
    // A bank select needs its value byte (length 3); a program change needs only two bytes.
    const bool bankSelect =
        status == 0xB0 && length > 2 && (controller == kBankSelectMSB || controller == kBankSelectLSB);
    if (status != 0xC0 && !bankSelect) return false;
    // Both only change the atomic channel setup, never the render thread's state.
    handleMIDI(bytes, length);
    return true;
}

double SynthEngine::noteFrequency(uint8_t channel, uint8_t note) const {
    // Note 69 with no bend or tuning gives 440 Hz. Full upward bend 8191 with a range of 2 adds
    // almost 2 semitones, so note 69 gives about 493.9 Hz; tuning of 100 cents adds one more
    // semitone.
    const double bend = channels_[channel].pitchBend / 8192.0 * settings_.bendRangeSemitones;
    return 440.0 * std::exp2((note - 69 + bend + settings_.tuningCents / 100.0) / 12.0);
}

// A free voice if there is one; otherwise the quietest releasing voice, and
// failing that the oldest.
SynthVoice& SynthEngine::voiceToStart() {
    // Age comes from the order value, which is taken from the note counter, so the lowest order
    // belongs to the voice started longest ago.
    SynthVoice* quietestReleasing = nullptr;
    SynthVoice* oldest = nullptr;
    for (auto& voice : *voices_) {
        if (!voice.isActive()) return voice;
        if (voice.isReleasing() && (!quietestReleasing || voice.level() < quietestReleasing->level()))
            quietestReleasing = &voice;
        if (!oldest || voice.order() < oldest->order()) oldest = &voice;
    }
    return quietestReleasing ? *quietestReleasing : *oldest;
}

// A note struck again while it still sounds is released first, so repeated
// notes overlap naturally instead of cutting off.
void SynthEngine::noteOn(uint8_t channel, uint8_t note, uint8_t velocity) {
    // Voices already releasing are left alone, so several tails of the same note can ring
    // together.
    for (auto& voice : *voices_)
        if (voice.isActive() && !voice.isReleasing() && voice.channel() == channel && voice.note() == note)
            voice.release();
    // The setup is read once at note start, so a later program change does not alter a note that
    // already sounds.
    const ChannelSetup setup = channelSetup(channel);
    SynthVoice& voice = voiceToStart();
    voice.start({&patchFor(setup.bankMSB, setup.bankLSB, setup.program), channel, note, velocity,
                 noteFrequency(channel, note), sampleRate_, ++noteCounter_, settings_.shaping});
}

void SynthEngine::noteOff(uint8_t channel, uint8_t note) {
    // With the pedal down a key release only marks the voice as held; releasePedalHeld ends it
    // when the pedal goes up. Voices already releasing are skipped.
    const bool pedal = channels_[channel].sustainPedal;
    for (auto& voice : *voices_) {
        if (!voice.isActive() || voice.isReleasing() || voice.channel() != channel || voice.note() != note) continue;
        if (pedal)
            voice.setHeldByPedal(true);
        else
            voice.release();
    }
}

void SynthEngine::releasePedalHeld(uint8_t channel) {
    for (auto& voice : *voices_)
        if (voice.isActive() && voice.channel() == channel && voice.isHeldByPedal()) voice.release();
}

void SynthEngine::controlChange(uint8_t channel, uint8_t controller, uint8_t value) {
    Channel& state = channels_[channel];
    switch (controller) {
    case kBankSelectMSB: changeSetup(channel, [&](ChannelSetup& setup) { setup.bankMSB = value; }); break;
    case kBankSelectLSB: changeSetup(channel, [&](ChannelSetup& setup) { setup.bankLSB = value; }); break;
    case kVolume: state.volume = value; break;
    case kPan: state.pan = value; break;
    case kExpression: state.expression = value; break;
    case kSustainPedal:
        // Values 0..63 mean pedal up and 64..127 mean pedal down.
        state.sustainPedal = value >= 64;
        if (!state.sustainPedal) releasePedalHeld(channel);
        break;
    case kAllSoundOff:
        // Silences every voice on the channel at once without a release tail, whether it is active
        // or not.
        for (auto& voice : *voices_)
            if (voice.channel() == channel) voice.silence();
        break;
    case kResetControllers:
        // Only expression, pedal and bend are reset; volume and pan keep their values.
        state.expression = 127;
        state.sustainPedal = false;
        releasePedalHeld(channel);
        pitchBend(channel, 0);
        break;
    case kAllNotesOff: // the mode messages end every note too
    case kOmniOff:
    case kOmniOn:
    case kMonoOn:
    case kPolyOn:
        for (auto& voice : *voices_)
            if (voice.isActive() && voice.channel() == channel) voice.release();
        break;
    default: break;
    }
}

void SynthEngine::pitchBend(uint8_t channel, int value) {
    channels_[channel].pitchBend = value;
    retune(channel);
}

void SynthEngine::retune(uint8_t channel) {
    for (auto& voice : *voices_)
        if (voice.isActive() && voice.channel() == channel) voice.setFrequency(noteFrequency(channel, voice.note()));
}

// The denormal guard covers the whole block, including every voice's loop.
void SynthEngine::render(float* left, float* right, uint32_t frames) {
    FlushDenormals flush;
    // Both buffers are zeroed first, so the voices, which add into them, give a written rather
    // than accumulated result.
    std::memset(left, 0, frames * sizeof(float));
    if (right) std::memset(right, 0, frames * sizeof(float));
    std::array<float, kChannelCount> gainLeft{}, gainRight{};
    for (size_t c = 0; c < kChannelCount; ++c) {
        const Channel& state = channels_[c];
        channelGains(state.volume, state.expression, state.pan, gainLeft[c], gainRight[c]);
        gainLeft[c] *= settings_.gain;
        gainRight[c] *= settings_.gain;
        // Mono folds both pan gains into one: at centre pan each is 0.707 of the level, so the
        // mono gain is (0.707 + 0.707) x 0.707 = 1.0 times the level.
        if (!right) gainLeft[c] = (gainLeft[c] + gainRight[c]) * 0.70710678f;
    }
    for (auto& voice : *voices_)
        if (voice.isActive()) voice.render(left, right, frames, gainLeft[voice.channel()], gainRight[voice.channel()]);
}
