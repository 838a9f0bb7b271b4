/*
 * Renders one note of a patch. start sets up the envelope, phases and any model-specific state,
 * and render picks the loop for the patch's model. Each loop takes one envelope value per frame
 * and passes the sample, with the channel gains, to mix. The envelope moves through attack, decay,
 * sustain and release, and the voice turns Off once its level drops below kSilent; after that
 * render writes nothing. A release that comes before the minimum gate time is held back until that
 * time has passed. setFrequency runs at start and again on retuning, and recomputes every model's
 * step values.
 */
#include "SynthVoice.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr float kSilent = 1e-4f; // -80 dB: the voice ends below this
constexpr double kTwoPi = 6.283185307179586;
// Converts a modulation depth in radians into 32-bit phase units, where 2^32 units make one full
// turn.
constexpr double kPhaseUnitsPerRadian = 4294967296.0 / kTwoPi;
constexpr uint32_t kSineBits = 12;
constexpr uint32_t kSineSize = 1u << kSineBits;
constexpr uint32_t kFilterInterval = 32; // frames between cutoff updates
constexpr std::array<uint32_t, 6> kDrawbarHarmonics = {1, 2, 3, 4, 6, 8};

// The extra entry at index kSineSize repeats the start of the cycle, so interpolation at the last
// index can still read index + 1.
const std::array<float, kSineSize + 1> kSine = [] {
    std::array<float, kSineSize + 1> table{};
    for (uint32_t i = 0; i <= kSineSize; ++i) table[i] = float(std::sin(kTwoPi * i / kSineSize));
    return table;
}();

// Sine of a 32-bit phase (a full turn is 2^32), linearly interpolated.
inline float sine(uint32_t phase) {
    // The top 12 bits choose the table entry and the low 20 bits give the fraction between
    // entries; phase 2^30 (a quarter turn) gives index 1024 and fraction 0, so the result is 1.0.
    const uint32_t index = phase >> (32 - kSineBits);
    const float fraction = float(phase & ((1u << (32 - kSineBits)) - 1)) * (1.0f / float(1u << (32 - kSineBits)));
    return kSine[index] + fraction * (kSine[index + 1] - kSine[index]);
}

inline uint32_t phaseStep(double frequency, double sampleRate) {
    // Limited to half a cycle per frame. At 44100 Hz, 440 Hz is about 0.00998 cycles per frame,
    // which is a step of about 42.85 million phase units.
    const double cycles = std::clamp(frequency / sampleRate, 0.0, 0.5);
    return uint32_t(cycles * 4294967296.0);
}

// Correction of a naive saw or square at its discontinuities.
inline float polyBlep(float t, float dt) {
    // t is the phase (0..1) and dt the step per frame; the correction is nonzero only within one
    // step on either side of the wrap.
    if (t < dt) {
        t /= dt;
        return t + t - t * t - 1.0f;
    }
    if (t > 1.0f - dt) {
        t = (t - 1.0f) / dt;
        return t * t + t + t + 1.0f;
    }
    return 0.0f;
}

inline float analogWave(AnalogWave wave, float phase, float step) {
    // The saw ramps from -1 to 1 and is corrected at its wrap. The square is +1 for the first half
    // and -1 for the second, corrected at phase 0 and at phase 0.5 (through the shifted phase in
    // half).
    if (wave == AnalogWave::Saw) return 2.0f * phase - 1.0f - polyBlep(phase, step);
    float half = phase + 0.5f;
    if (half >= 1.0f) half -= 1.0f;
    return (phase < 0.5f ? 1.0f : -1.0f) + polyBlep(phase, step) - polyBlep(half, step);
}

inline void advance(float& phase, float step) {
    // One subtraction is enough because every step set in setFrequency is at most 0.5.
    phase += step;
    if (phase >= 1.0f) phase -= 1.0f;
}

// Factor per frame that shrinks a level to `ratio` of itself in `seconds`.
float factorFor(double seconds, double sampleRate, double ratio) {
    // One second at 44100 Hz with ratio 1e-3 gives exp(ln(0.001)/44100), about 0.999843 per frame;
    // a time of zero still takes one frame.
    const double frames = std::max(1.0, seconds * sampleRate);
    return float(std::exp(std::log(ratio) / frames));
}

// Louder and brighter with velocity, on a curve that keeps soft notes audible.
float velocityCurve(uint8_t velocity) { return float(std::pow(velocity / 127.0, 1.5)); }

} // namespace

void SynthVoice::start(const Start& s) {
    patch_ = s.patch;
    channel_ = s.channel;
    note_ = s.note;
    velocity_ = s.velocity;
    order_ = s.order;
    sampleRate_ = s.sampleRate;
    heldByPedal_ = false;
    releasePending_ = false;
    gateFrames_ = 0;
    // At least one frame, so every note counts its gate before a deferred release can apply.
    minimumGateFrames_ = uint32_t(std::max(1.0, std::round(kMinimumGateSeconds * sampleRate_)));

    const SynthPatch& p = *patch_;
    stage_ = Stage::Attack;
    level_ = 0;
    const VoiceShaping& shaping = s.shaping;
    // Linear attack: the Piano patch's 0.002 s at 44100 Hz and a scale of 1 takes 88.2 frames, so
    // each frame adds about 0.0113. Decay closes 99.9% of the gap to sustain within its time, and
    // release falls from full level to kSilent within its scaled time.
    attackStep_ = float(1.0 / std::max(1.0, p.attack * shaping.attackScale * sampleRate_));
    decayFactor_ = factorFor(p.decay, sampleRate_, 1e-3);
    releaseFactor_ = factorFor(p.release * shaping.releaseScale, sampleRate_, kSilent);
    drawbarBrightness_ = float(shaping.brightness);
    amplitude_ = p.gain * velocityCurve(velocity_);

    carrierPhase_ = modPhase_ = 0;
    phase1_ = 0;
    phase2_ = 0.5f; // the detuned oscillator starts off phase so the two do not cancel or double at once
    // The FM index is split into a decaying part and a floor that stays. Velocity scales both from
    // 0.5 (velocity 0) to 1 (velocity 127). Piano at velocity 127 and brightness 1 gets 1.44
    // decaying over a floor of 0.16.
    index_ = float(p.modIndex * (1.0 - p.indexSustain) * (0.5 + 0.5 * velocity_ / 127.0) * shaping.brightness);
    indexFloor_ = float(p.modIndex * p.indexSustain * (0.5 + 0.5 * velocity_ / 127.0) * shaping.brightness);
    indexDecayFactor_ = factorFor(p.indexDecay, sampleRate_, 1e-2);
    ic1_ = ic2_ = 0;
    // patch_ must already be set here, because setFrequency reads the patch's ratios.
    setFrequency(s.frequency);
    if (p.model == VoiceModel::Analog) {
        // The Bass patch's cutoff ratio of 2.5 on a 110 Hz note at velocity 127 gives a base
        // cutoff of 275 Hz. Resonance 0 gives a damping term of 2, and the 0.1 floor keeps full
        // resonance from reaching zero damping.
        cutoffBase_ = float(frequency_ * p.cutoffRatio * (0.6 + 0.4 * velocity_ / 127.0) * shaping.brightness);
        filterK_ = std::max(0.1f, 2.0f - 2.0f * p.resonance);
        updateFilter();
    }
    // startPluck sets the loop damping and then calls setFrequency again, because the pluck delay
    // length depends on that damping.
    if (p.model == VoiceModel::Pluck) startPluck(shaping.brightness);
}

void SynthVoice::release() {
    heldByPedal_ = false;
    if (stage_ == Stage::Off) return;
    // Before the minimum gate time the release is only noted; nextEnvelope starts it on the frame
    // the gate count reaches the minimum.
    if (gateFrames_ < minimumGateFrames_)
        releasePending_ = true;
    else
        stage_ = Stage::Release;
}

void SynthVoice::setFrequency(double frequency) {
    frequency_ = frequency;
    const SynthPatch& p = *patch_;
    carrierStep_ = phaseStep(frequency, sampleRate_);
    modStep_ = phaseStep(frequency * p.modRatio, sampleRate_);
    step1_ = float(std::min(0.5, frequency / sampleRate_));
    step2_ = float(std::min(0.5, frequency * std::exp2(p.detuneCents / 1200.0) / sampleRate_));
    if (p.model == VoiceModel::Pluck) {
        double period = sampleRate_ / std::max(frequency, 1.0);
        while (period > kDelaySize - 4) period *= 0.5; // too low for the loop: an octave up
        // The loop filter's low-frequency delay, (1 - d)/d frames, is taken off the period. At
        // 44100 Hz, 440 Hz has a period of 100.23 frames; with damping 0.5 one frame is removed,
        // giving 99 whole frames and a fraction of 0.23.
        const double delay = std::max(2.0, period - (1.0 - loopDamping_) / loopDamping_);
        delayWhole_ = uint32_t(delay);
        delayFraction_ = float(delay - delayWhole_);
    }
}

// The string starts as a burst of noise, darker for soft notes. The noise is
// a fixed sequence per note and velocity, so a note always sounds the same.
void SynthVoice::startPluck(double brightness) {
    const SynthPatch& p = *patch_;
    // The Pluck patch's damping of 0.5 at velocity 127 and brightness 1 gives 0.8; the result
    // always stays in 0.05..1.
    loopDamping_ = std::clamp(float((p.damping + 0.3f * velocity_ / 127.0f) * brightness), 0.05f, 1.0f);
    loopGain_ = p.loopGain;
    loopLast_ = 0;
    writeIndex_ = 0;
    setFrequency(frequency_);
    delay_.fill(0.0f);
    uint32_t seed = 0x9E3779B9u ^ (uint32_t(note_) << 8) ^ velocity_;
    // The smoothing coefficient runs from 0.2 at velocity 0 to 0.9 at velocity 127; a lower
    // coefficient smooths the noise more, which gives the darker soft notes.
    const float smoothing = 0.2f + 0.7f * velocity_ / 127.0f;
    const uint32_t length = std::min(delayWhole_ + 2, kDelaySize);
    float smoothed = 0, sum = 0;
    for (uint32_t i = 0; i < length; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const float noise = float(int32_t(seed)) * (1.0f / 2147483648.0f);
        smoothed += smoothing * (noise - smoothed);
        // The burst fills the last delayWhole_ + 2 slots. With writeIndex_ at 0, the first reads
        // land at kDelaySize - delayWhole_ and one slot before it, both inside the burst.
        delay_[kDelaySize - length + i] = smoothed;
        sum += smoothed;
    }
    const float mean = sum / float(length);
    // Removing the burst's mean keeps a constant offset from circulating in the loop.
    for (uint32_t i = 0; i < length; ++i) delay_[kDelaySize - length + i] -= mean;
}

void SynthVoice::updateFilter() {
    const SynthPatch& p = *patch_;
    // The envelope raises the cutoff in proportion to the level: a base of 330 Hz with an envelope
    // amount of 8 reaches 2970 Hz at full level. The clamp keeps tan well away from its pole at
    // half the sample rate.
    const double cutoff =
        std::clamp(double(cutoffBase_) * (1.0 + p.cutoffEnvelope * level_), 20.0, 0.45 * sampleRate_);
    const float g = float(std::tan(3.141592653589793 * cutoff / sampleRate_));
    // Coefficients of a trapezoidal state-variable low-pass, with g as the pre-warped cutoff;
    // renderAnalog uses them with its integrator states ic1_ and ic2_.
    filterA1_ = 1.0f / (1.0f + g * (g + filterK_));
    filterA2_ = g * filterA1_;
    filterA3_ = g * filterA2_;
}

inline float SynthVoice::nextEnvelope() {
    // The gate count stops at its minimum, and a pending release starts on exactly the frame the
    // count reaches it.
    if (gateFrames_ < minimumGateFrames_ && ++gateFrames_ == minimumGateFrames_ && releasePending_) {
        releasePending_ = false;
        if (stage_ != Stage::Off) stage_ = Stage::Release;
    }
    switch (stage_) {
    case Stage::Attack:
        level_ += attackStep_;
        if (level_ >= 1.0f) {
            level_ = 1.0f;
            stage_ = Stage::Decay;
        }
        break;
    case Stage::Decay: {
        const float sustain = patch_->sustain;
        level_ = sustain + (level_ - sustain) * decayFactor_;
        // Once the level is within kSilent of sustain it snaps to sustain. A patch with sustain 0,
        // such as Piano, then ends without any release.
        if (level_ - sustain < kSilent) {
            level_ = sustain;
            stage_ = sustain < kSilent ? Stage::Off : Stage::Sustain;
        }
        break;
    }
    case Stage::Sustain: break;
    case Stage::Release:
        level_ *= releaseFactor_;
        if (level_ < kSilent) {
            level_ = 0;
            stage_ = Stage::Off;
        }
        break;
    case Stage::Off: return 0.0f;
    }
    return level_;
}

void SynthVoice::render(float* left, float* right, uint32_t frames, float gainLeft, float gainRight) {
    if (stage_ == Stage::Off) return;
    switch (patch_->model) {
    case VoiceModel::FM: renderFM(left, right, frames, gainLeft, gainRight); break;
    case VoiceModel::Additive: renderAdditive(left, right, frames, gainLeft, gainRight); break;
    case VoiceModel::Analog: renderAnalog(left, right, frames, gainLeft, gainRight); break;
    case VoiceModel::Pluck: renderPluck(left, right, frames, gainLeft, gainRight); break;
    }
}

void SynthVoice::renderFM(float* left, float* right, uint32_t frames, float gainLeft, float gainRight) {
    // The loop stops as soon as the voice turns Off, leaving the rest of the block untouched.
    for (uint32_t i = 0; i < frames && stage_ != Stage::Off; ++i) {
        const float envelope = nextEnvelope();
        const float index = indexFloor_ + index_;
        index_ *= indexDecayFactor_;
        // Phase modulation: the modulator sine times the index, in radians, becomes an offset in
        // phase units. Going through int64 lets a negative offset wrap around in uint32 and move
        // the carrier phase backwards.
        const auto offset = uint32_t(int64_t(sine(modPhase_) * index * kPhaseUnitsPerRadian));
        const float sample = sine(carrierPhase_ + offset);
        carrierPhase_ += carrierStep_;
        modPhase_ += modStep_;
        mix(left, right, i, sample * envelope * amplitude_, gainLeft, gainRight);
    }
}

// Drawbars above the Nyquist frequency are left out rather than folded back.
void SynthVoice::renderAdditive(float* left, float* right, uint32_t frames, float gainLeft, float gainRight) {
    std::array<float, 6> levels{};
    // Levels are fixed once per block. For a 3 kHz note at 44100 Hz, harmonic 8 (24 kHz) is
    // dropped while harmonic 6 (18 kHz) stays; brightness scales every drawbar but the
    // fundamental.
    for (size_t h = 0; h < levels.size(); ++h)
        if (frequency_ * kDrawbarHarmonics[h] < 0.45 * sampleRate_)
            levels[h] = h == 0 ? patch_->drawbars[h] : patch_->drawbars[h] * drawbarBrightness_;
    for (uint32_t i = 0; i < frames && stage_ != Stage::Off; ++i) {
        const float envelope = nextEnvelope();
        const uint32_t phase = carrierPhase_;
        float sample = 0;
        // Multiplying the 32-bit phase by the harmonic number wraps modulo 2^32, which gives that
        // harmonic's phase directly.
        for (size_t h = 0; h < levels.size(); ++h) sample += levels[h] * sine(phase * kDrawbarHarmonics[h]);
        carrierPhase_ += carrierStep_;
        mix(left, right, i, sample * envelope * amplitude_, gainLeft, gainRight);
    }
}

void SynthVoice::renderAnalog(float* left, float* right, uint32_t frames, float gainLeft, float gainRight) {
    const SynthPatch& p = *patch_;
    const bool twoOscillators = p.detuneCents != 0.0f;
    const float oscillatorGain = twoOscillators ? 0.5f : 1.0f;
    for (uint32_t i = 0; i < frames && stage_ != Stage::Off; ++i) {
        // The tan in updateFilter is recomputed only every 32 frames and only when the envelope
        // moves the cutoff; otherwise the filter set at start is used.
        if (p.cutoffEnvelope != 0.0f && i % kFilterInterval == 0) updateFilter();
        const float envelope = nextEnvelope();
        float oscillator = analogWave(p.wave, phase1_, step1_);
        advance(phase1_, step1_);
        if (twoOscillators) {
            oscillator += analogWave(p.wave, phase2_, step2_);
            advance(phase2_, step2_);
        }
        // v2 is the low-pass output; the two integrator states are updated trapezoidally from v1
        // and v2.
        const float v3 = oscillator * oscillatorGain - ic2_;
        const float v1 = filterA1_ * ic1_ + filterA2_ * v3;
        const float v2 = ic2_ + filterA2_ * ic1_ + filterA3_ * v3;
        ic1_ = 2.0f * v1 - ic1_;
        ic2_ = 2.0f * v2 - ic2_;
        mix(left, right, i, v2 * envelope * amplitude_, gainLeft, gainRight);
    }
}

void SynthVoice::renderPluck(float* left, float* right, uint32_t frames, float gainLeft, float gainRight) {
    constexpr uint32_t mask = kDelaySize - 1;
    for (uint32_t i = 0; i < frames && stage_ != Stage::Off; ++i) {
        const float envelope = nextEnvelope();
        // Unsigned subtraction wraps and the mask folds every index into the line, which relies on
        // kDelaySize being a power of two. Blending with the sample one slot older gives a delay
        // of delayWhole_ + delayFraction_.
        const uint32_t read = writeIndex_ - delayWhole_;
        const float a = delay_[read & mask];
        const float b = delay_[(read - 1) & mask];
        const float delayed = a + delayFraction_ * (b - a);
        loopLast_ += loopDamping_ * (delayed - loopLast_);
        // A one-pole low-pass using the damping coefficient, followed by loopGain_ on each pass;
        // the Pluck patch's 0.996 keeps 99.6% of the level per period.
        delay_[writeIndex_ & mask] = loopLast_ * loopGain_;
        ++writeIndex_;
        mix(left, right, i, loopLast_ * envelope * amplitude_, gainLeft, gainRight);
    }
}
