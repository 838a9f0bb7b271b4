/*
 * Makes the probe instrument in process and drives it on its own timeline. The Probe constructor
 * points SORVANE_LV2_PROBE_LOG at a file in its temporary directory while the unit is made and its
 * render resources allocated, then caches the render and MIDI blocks. Each render call feeds
 * `time_` as the sample time, appends both channels to `left_` and `right_`, and advances `time_`.
 * `lines` reads the record file back.
 */
#include "ProbeUnit.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <future>

namespace lv2probe {

// Packs the four bytes from most to least significant: 0x41424344 gives "ABCD".
std::string codeText(uint32_t code) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) out += char((code >> shift) & 0xFF);
    return out;
}

namespace {

// Returns the first music device of manufacturer kSorv whose name matches, or nullptr when none
// does.
AVAudioUnitComponentPtr componentNamed(const std::string& name) {
    AudioComponentDescription probes{};
    probes.componentType = kAudioUnitType_MusicDevice;
    probes.componentManufacturer = kSorv;
    for (const auto& component :
         AVAudioUnitComponentManager::sharedAudioUnitComponentManager().componentsMatchingDescription(probes))
        if (component->name() == name) return component;
    return nullptr;
}

}  // namespace

Made instantiate(const std::string& name) {
    auto component = componentNamed(name);
    if (!component) return {nullptr, makeError("test", 0, "not installed: " + name)};
    // The callback fills the promise, and `get` blocks until it has run, so capturing the promise
    // by reference is sound.
    std::promise<Made> promise;
    AVAudioUnit::instantiateWithComponentDescription(component->audioComponentDescription(),
                                                     kAudioComponentInstantiation_LoadInProcess,
                                                     [&](AVAudioUnitPtr unit, NSErrorPtr error) {
                                                         promise.set_value({std::move(unit), std::move(error)});
                                                     });
    return promise.get_future().get();
}

Probe::Probe(const std::string& name, double sampleRate) {
    ::setenv("SORVANE_LV2_PROBE_LOG", logPath_.c_str(), 1);
    Made made = instantiate(name);
    // On failure the variable is cleared too, and `unit_` stays null, so `ok()` reports false.
    if (!made.unit) {
        ::unsetenv("SORVANE_LV2_PROBE_LOG");
        ADD_FAILURE() << (made.error ? made.error->localizedDescription : "no unit");
        return;
    }
    avUnit_ = made.unit;
    unit_ = std::dynamic_pointer_cast<LV2InstrumentUnit>(made.unit->auAudioUnit());
    // Only a rate other than 44100 sets output bus 0 to a stereo format at that rate, before
    // resources are allocated.
    if (sampleRate != 44100.0) {
        NSErrorPtr error;
        EXPECT_TRUE(unit_->outputBusses()->objectAtIndexedSubscript(0)->setFormat(
            AVAudioFormat::initStandardFormatWithSampleRate(sampleRate, 2), &error));
    }
    NSErrorPtr error;
    // Another rate makes the plugin again, which opens the record again.
    EXPECT_TRUE(unit_->allocateRenderResourcesAndReturnError(&error));
    ::unsetenv("SORVANE_LV2_PROBE_LOG");
    render_ = unit_->renderBlock();
    schedule_ = unit_->scheduleMIDIEventBlock();
}

Probe::~Probe() = default;

void Probe::midi(AUEventSampleTime time, uint8_t b0, uint8_t b1, uint8_t b2) {
    const uint8_t bytes[3] = {b0, b1, b2};
    schedule_(time, 0, 3, bytes);
}

void Probe::render(uint32_t frames) {
    std::vector<float> left(frames), right(frames);
    std::vector<uint8_t> storage(audioBufferListSize(2));
    auto* list = reinterpret_cast<AudioBufferList*>(storage.data());
    list->mNumberBuffers = 2;
    // Each buffer is one channel of `frames` floats.
    list->mBuffers[0] = {1, uint32_t(frames * sizeof(float)), left.data()};
    list->mBuffers[1] = {1, uint32_t(frames * sizeof(float)), right.data()};
    AudioTimeStamp timestamp;
    timestamp.mSampleTime = double(time_);
    timestamp.mFlags = kAudioTimeStampSampleTimeValid;
    AudioUnitRenderActionFlags flags = 0;
    // On failure ASSERT_EQ returns at once, so nothing is appended and `time_` does not advance.
    ASSERT_EQ(render_(&flags, &timestamp, frames, 0, list, nullptr), noErr);
    left_.insert(left_.end(), left.begin(), left.end());
    right_.insert(right_.end(), right.begin(), right.end());
    time_ += frames;
}

void Probe::renderBlocks(uint32_t frames, uint32_t block) {
    // With 1200 frames and a block of 512, the calls render 512, 512, then 176.
    for (uint32_t done = 0; done < frames; done += block) render(std::min(block, frames - done));
}

std::vector<std::string> Probe::lines(const std::string& prefix) const {
    std::vector<std::string> found;
    std::ifstream in(logPath_);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) found.push_back(line);
    return found;
}

}  // namespace lv2probe
