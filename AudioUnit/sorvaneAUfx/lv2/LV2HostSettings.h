// What an LV2 host tells the effect when it instantiates it: the sample rate
// and, through the options and buf-size features, the block lengths it will
// run. Reading them is a pure function of the host's arguments.
#pragma once

#include <lv2/core/lv2.h>

#include <cstdint>
#include <optional>
#include <string>

struct LV2HostSettings {
    double sampleRate = 0;
    // Block lengths the host announced through the options feature (bufsz:*);
    // absent when not announced or not readable (no urid:map, wrong type, <= 0).
    std::optional<uint32_t> minBlockLength, maxBlockLength, nominalBlockLength;
    // Promises the host made as features.
    bool boundedBlockLength = false, fixedBlockLength = false, powerOf2BlockLength = false;
    // Why the effect cannot run in this host; absent when it can.
    std::optional<std::string> refusal;
};

// The only sample rate the application's stream runs at.
inline constexpr double kLV2SupportedSampleRate = 44100.0;

LV2HostSettings readLV2HostSettings(double sampleRate, const LV2_Feature* const* features);

// One line for the log: rate and announced block lengths.
std::string describeLV2HostSettings(const LV2HostSettings& settings);
