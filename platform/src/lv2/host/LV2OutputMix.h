// Where the audio outputs of an LV2 instrument reach the unit's stereo bus.
// The first two outputs are the left and the right channel (a single output
// feeds both); every further output is mixed in at full level, by what the
// plugin's data says of it:
//   - a channel designation on the left side (port groups' left, centerLeft,
//     sideLeft, rearLeft) into the left channel, one on the right side into
//     the right channel;
//   - any other designation (center, side, low-frequency effects, ...), or
//     membership of a mono group, into both;
//   - outputs without either are taken two by two in port order, the first
//     of each pair into the left channel and the second into the right; one
//     left over goes into both.
// Pure functions; the layout reads the plugin's data (LV2PortLayout.cpp).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

// What the plugin's data says of one further output.
enum class LV2OutputRole : uint8_t { Left, Right, Mono, Undesignated };

// Where one further output goes.
enum class LV2BusSide : uint8_t { Left, Right, Both };

struct LV2MixedOutput {
    uint32_t index = 0;  // port index
    LV2BusSide side = LV2BusSide::Both;
    bool operator==(const LV2MixedOutput&) const = default;
};

// The role given by a port's lv2:designation (empty when it has none) and
// whether it belongs to a group of class pg:MonoGroup.
LV2OutputRole lv2OutputRole(std::string_view designationURI, bool inMonoGroup);

// The side of each further output, in the order of `roles`.
std::vector<LV2BusSide> lv2BusSides(const std::vector<LV2OutputRole>& roles);
