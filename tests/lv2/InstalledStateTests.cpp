// The full state of the LV2 instruments installed from Debian's packages, in
// process: a state taken from a configured instance and restored into a fresh
// one makes the fresh one render the same audio.
#include "InstalledInstruments.h"
#include "lv2/host/LV2InstrumentUnit.h"
#include "Loudness.h"

#include <Platform/AVAudioUnit.h>

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <string>
#include <vector>

namespace {

using Instrument = lv2test::DebianInstrument;

AVAudioUnitComponentPtr componentNamed(const std::string& name) {
    AudioComponentDescription instruments{};
    instruments.componentType = kAudioUnitType_MusicDevice;
    for (const auto& component :
         AVAudioUnitComponentManager::sharedAudioUnitComponentManager().componentsMatchingDescription(instruments))
        if (component->name() == name) return component;
    return nullptr;
}

// One instance, rendering stereo 512-frame blocks on its own timeline.
class Player {
public:
    explicit Player(const std::string& name) {
        auto component = componentNamed(name);
        if (!component) {
            ADD_FAILURE() << name << " is not installed";
            return;
        }
        std::promise<AVAudioUnitPtr> made;
        AVAudioUnit::instantiateWithComponentDescription(component->audioComponentDescription(),
                                                         kAudioComponentInstantiation_LoadInProcess,
                                                         [&](AVAudioUnitPtr unit, NSErrorPtr error) {
                                                             if (error) ADD_FAILURE() << error->localizedDescription;
                                                             made.set_value(std::move(unit));
                                                         });
        avUnit_ = made.get_future().get();
        if (!avUnit_) return;
        unit_ = avUnit_->auAudioUnit();
        NSErrorPtr error;
        EXPECT_TRUE(unit_->allocateRenderResourcesAndReturnError(&error));
        render_ = unit_->renderBlock();
        schedule_ = unit_->scheduleMIDIEventBlock();
    }
    bool ok() const { return bool(unit_); }
    AUAudioUnit& unit() { return *unit_; }

    void midi(uint8_t b0, uint8_t b1, uint8_t b2, uint32_t offset = 0) {
        const uint8_t bytes[3] = {b0, b1, b2};
        schedule_(time_ + offset, 0, (b0 & 0xF0) == 0xC0 ? 2 : 3, bytes);
    }
    void render(uint32_t frames) {
        std::vector<float> left(512), right(512);
        std::vector<uint8_t> storage(audioBufferListSize(2));
        auto* list = reinterpret_cast<AudioBufferList*>(storage.data());
        for (uint32_t done = 0; done < frames; done += 512) {
            const uint32_t block = std::min<uint32_t>(512, frames - done);
            list->mNumberBuffers = 2;
            list->mBuffers[0] = {1, block * 4, left.data()};
            list->mBuffers[1] = {1, block * 4, right.data()};
            AudioTimeStamp timestamp;
            timestamp.mSampleTime = double(time_);
            timestamp.mFlags = kAudioTimeStampSampleTimeValid;
            AudioUnitRenderActionFlags flags = 0;
            ASSERT_EQ(render_(&flags, &timestamp, block, 0, list, nullptr), noErr);
            left_.insert(left_.end(), left.begin(), left.begin() + block);
            right_.insert(right_.end(), right.begin(), right.begin() + block);
            time_ += block;
        }
    }
    // A note held for a second, then half a second of release; what it rendered.
    std::pair<std::vector<float>, std::vector<float>> playNote(int note) {
        left_.clear();
        right_.clear();
        midi(0x90, uint8_t(note), 100);
        render(44544);
        midi(0x80, uint8_t(note), 0);
        render(22016);
        return {left_, right_};
    }

private:
    AVAudioUnitPtr avUnit_;
    AUAudioUnitPtr unit_;
    AURenderBlock render_;
    AUScheduleMIDIEventBlock schedule_;
    AUEventSampleTime time_ = 0;
    std::vector<float> left_, right_;
};

// Every control moved to 37% of its range (toggles and integers rounded).
void moveEveryParameter(AUAudioUnit& unit) {
    const auto tree = unit.parameterTree();
    if (!tree) return;
    for (const auto& parameter : tree->allParameters()) {
        const double min = parameter->minValue(), max = parameter->maxValue();
        if (!std::isfinite(max - min)) continue;
        double value = min + 0.37 * (max - min);
        if (parameter->unit() == kAudioUnitParameterUnit_Boolean || parameter->unit() == kAudioUnitParameterUnit_Indexed)
            value = std::round(value);
        parameter->setValue(AUValue(value));
    }
}

class InstalledState : public testing::TestWithParam<Instrument> {};

using Stereo = std::pair<std::vector<float>, std::vector<float>>;

double loudnessDistance(const Stereo& reference, const Stereo& other) {
    return lv2test::loudnessDistance(lv2test::envelope(reference.first, reference.second),
                                     lv2test::envelope(other.first, other.second));
}

// The same notes played on instances whose timelines are at the same point.
// Plugins are not all bit for bit repeatable (ZynAddSubFX adds differences
// far below hearing; setBfree's rotary speaker starts over when its settings
// are restored), so the sound is compared by its loudness over time, which a
// different program or different controls change far more.
TEST_P(InstalledState, ARestoredFreshInstanceRendersTheSameAudio) {
    const Instrument& instrument = GetParam();
    Player configured(instrument.name);
    ASSERT_TRUE(configured.ok());
    moveEveryParameter(configured.unit());
    if (instrument.program >= 0) configured.midi(0xC0, uint8_t(instrument.program), 0);
    configured.render(512);
    const auto state = configured.unit().fullState();
    ASSERT_TRUE(state);
    configured.render(44032);

    Player restored(instrument.name);
    ASSERT_TRUE(restored.ok());
    restored.unit().setFullState(*state);
    restored.render(44544);
    Player untouched(instrument.name);
    ASSERT_TRUE(untouched.ok());
    untouched.render(44544);

    const auto expected = configured.playNote(instrument.note);
    const auto actual = restored.playNote(instrument.note);
    const auto plain = untouched.playNote(instrument.note);
    ASSERT_GT(lv2test::envelope(expected.first, expected.second).size(), 0u);
    EXPECT_LT(loudnessDistance(expected, actual), 0.03);
    if (instrument.configurationShapesSound) {
        EXPECT_GT(loudnessDistance(expected, plain), 0.10) << "the configuration changed nothing";
    }
}

INSTANTIATE_TEST_SUITE_P(Debian, InstalledState, testing::ValuesIn(lv2test::kInstalledInstruments),
                         lv2test::packageTestName);

}  // namespace
