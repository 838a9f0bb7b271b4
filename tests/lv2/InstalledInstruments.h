// The LV2 instruments that the project's setup installs from Debian's
// packages (scripts/packages.txt), as the tests of them play them.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>

namespace lv2test {

struct DebianInstrument {
    const char* package;
    const char* name;
    // The identifier follows from the plugin's URI and maintainer alone: the
    // same on every machine.
    const char* identifier;
    int note;  // a note the instrument plays (a drum kit's snare)
    // A program change the instrument takes and keeps in its state (-1: none).
    int program;
    // Whether moving its controls changes its sound: a drum kit has nothing
    // to configure, and ZynAddSubFX's controls are automation slots that
    // nothing is assigned to.
    bool configurationShapesSound;
};

inline constexpr DebianInstrument kInstalledInstruments[] = {
    {"setbfree", "setBfree DSP Tonewheel Organ", "aumu/bsVX/Robi", 60, 5, true},
    {"mda-lv2", "MDA ePiano", "aumu/EPSm/Davi", 60, -1, true},
    {"avldrums.lv2", "Black Pearl Drumkit", "aumu/Blgz/Robi", 38, -1, false},
    {"zynaddsubfx-lv2", "ZynAddSubFX", "aumu/zyqh/ZynA", 60, -1, false},
};

// Test names and messages name the Debian package, not the struct's bytes.
inline void PrintTo(const DebianInstrument& instrument, std::ostream* out) { *out << instrument.package; }

inline std::string packageTestName(const testing::TestParamInfo<DebianInstrument>& info) {
    std::string name;
    for (char c : std::string(info.param.package))
        if (std::isalnum(static_cast<unsigned char>(c))) name += c;
    return name;
}

}  // namespace lv2test
