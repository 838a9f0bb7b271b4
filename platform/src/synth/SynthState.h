// The platform instruments' parameters and their full state as a property
// list: what shapes their sound, and nothing of the performance (sounding
// notes, controllers, pedal, bend).
//
//   version     integer 1
//   parameters  dictionary: each parameter's identifier -> its value (number)
//   channels    array of 16 dictionaries: bankMSB, bankLSB, program (integers 0..127)
#pragma once

#include "SynthEngine.h"

#include <Platform/AUParameters.h>
#include <Platform/PropertyList.h>

#include <array>
#include <optional>
#include <string>

struct SynthParameterInfo {
    const char* identifier;
    const char* name;
    AUParameterAddress address;
    AudioUnitParameterUnit unit;
    AUValue minValue, maxValue, defaultValue;
};

// In tree order; the address is the index.
inline constexpr std::array<SynthParameterInfo, 6> kSynthParameters = {{
    {"volume", "Volume", 0, kAudioUnitParameterUnit_Decibels, -60.0f, 12.0f, 0.0f},
    {"tuning", "Tuning", 1, kAudioUnitParameterUnit_Cents, -1200.0f, 1200.0f, 0.0f},
    {"attack", "Attack Time", 2, kAudioUnitParameterUnit_Percent, 10.0f, 1000.0f, 100.0f},
    {"release", "Release Time", 3, kAudioUnitParameterUnit_Percent, 10.0f, 1000.0f, 100.0f},
    {"brightness", "Brightness", 4, kAudioUnitParameterUnit_Percent, 25.0f, 400.0f, 100.0f},
    {"bendRange", "Pitch Bend Range", 5, kAudioUnitParameterUnit_RelativeSemiTones, 0.0f, 24.0f, 2.0f},
}};

using SynthParameterValues = std::array<AUValue, kSynthParameters.size()>;

struct SynthState {
    static constexpr int64_t kVersion = 1;
    SynthParameterValues parameters{};
    std::array<SynthEngine::ChannelSetup, SynthEngine::kChannelCount> channels{};
};

// What the engine makes of parameter values (each within its range). At the
// defaults every factor is exactly 1 and every offset exactly 0.
SynthEngine::Settings synthSettings(const SynthParameterValues& values);

PropertyList::Dictionary encodeSynthState(const SynthState& state);
// The state a dictionary holds, or nothing with the reason it is refused:
// an unknown version, a member missing or of the wrong type, a parameter
// that is not a finite number, a bank or program outside 0..127. Parameter
// values outside their range are clamped into it; members and parameters
// not listed above are ignored.
std::optional<SynthState> decodeSynthState(const PropertyList::Dictionary& dictionary, std::string* reason);
