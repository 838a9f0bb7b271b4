// The probe instrument as a unit in process, for the tests that link the
// platform directly: made through the component registry (LV2_PATH holds the
// probe bundle), recording into its own file, rendering on its own timeline.
#pragma once

#include "AudioMeasures.h"
#include "TempDir.h"
#include "lv2/host/LV2InstrumentUnit.h"

#include <Platform/AVAudioUnit.h>

#include <filesystem>
#include <string>
#include <vector>

namespace lv2probe {

inline constexpr uint32_t kSorv = fourCC("Sorv");

std::string codeText(uint32_t code);

struct Made {
    AVAudioUnitPtr unit;
    NSErrorPtr error;
};
// Instantiates the installed component of this name (of manufacturer 'Sorv').
Made instantiate(const std::string& name);

class Probe {
public:
    explicit Probe(const std::string& name = "Sorvane Probe", double sampleRate = 44100.0);
    ~Probe();

    LV2InstrumentUnit& unit() { return *unit_; }
    bool ok() const { return bool(unit_); }
    const AURenderBlock& renderBlock() const { return render_; }

    void midi(AUEventSampleTime time, uint8_t b0, uint8_t b1, uint8_t b2);
    // Renders `frames` frames in one call at the running sample time.
    void render(uint32_t frames);
    void renderBlocks(uint32_t frames, uint32_t block = 512);

    const std::vector<float>& left() const { return left_; }
    const std::vector<float>& right() const { return right_; }
    // The probe's record lines that start with `prefix`.
    std::vector<std::string> lines(const std::string& prefix = "") const;

private:
    testsupport::TempDir dir_;
    std::string logPath_ = dir_.file("probe.log");
    AVAudioUnitPtr avUnit_;
    std::shared_ptr<LV2InstrumentUnit> unit_;
    AURenderBlock render_;
    AUScheduleMIDIEventBlock schedule_;
    AUEventSampleTime time_ = 0;
    std::vector<float> left_, right_;
};

using testsupport::firstNonZero;
using testsupport::peak;

}  // namespace lv2probe
