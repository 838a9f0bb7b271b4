/*
 * Decides which side of the stereo bus each audio output beyond the first two feeds.
 * `lv2OutputRole` turns one port's designation URI and its mono-group membership into a role.
 * `lv2BusSides` then maps the roles, kept in port order, to sides, pairing the undesignated ones
 * by position. Both functions are pure and share no state.
 */
#include "LV2OutputMix.h"

#include <lv2/port-groups/port-groups.h>

namespace {

constexpr std::string_view kLeftDesignations[] = {LV2_PORT_GROUPS__left, LV2_PORT_GROUPS__centerLeft,
                                                  LV2_PORT_GROUPS__sideLeft, LV2_PORT_GROUPS__rearLeft};
constexpr std::string_view kRightDesignations[] = {LV2_PORT_GROUPS__right, LV2_PORT_GROUPS__centerRight,
                                                   LV2_PORT_GROUPS__sideRight, LV2_PORT_GROUPS__rearRight};

// Compares exactly against the four URIs of one side, so a URI that differs in any character is
// not on that side.
bool isOneOf(std::string_view uri, const std::string_view (&set)[4]) {
    for (std::string_view candidate : set)
        if (uri == candidate) return true;
    return false;
}

} // namespace

LV2OutputRole lv2OutputRole(std::string_view designationURI, bool inMonoGroup) {
    if (isOneOf(designationURI, kLeftDesignations)) return LV2OutputRole::Left;
    if (isOneOf(designationURI, kRightDesignations)) return LV2OutputRole::Right;
    // Any other non-empty designation, or membership of a mono group, gives Mono. Only a port with
    // neither stays Undesignated and is left to be paired by position.
    if (!designationURI.empty() || inMonoGroup) return LV2OutputRole::Mono;
    return LV2OutputRole::Undesignated;
}

std::vector<LV2BusSide> lv2BusSides(const std::vector<LV2OutputRole>& roles) {
    std::vector<LV2BusSide> sides(roles.size(), LV2BusSide::Both);
    // The undesignated outputs, in order: pairs, then perhaps one left over.
    std::vector<size_t> unpaired;
    for (size_t i = 0; i < roles.size(); ++i) {
        switch (roles[i]) {
        case LV2OutputRole::Left: sides[i] = LV2BusSide::Left; break;
        case LV2OutputRole::Right: sides[i] = LV2BusSide::Right; break;
        case LV2OutputRole::Mono: sides[i] = LV2BusSide::Both; break;
        case LV2OutputRole::Undesignated: unpaired.push_back(i); break;
        }
    }
    // For example, roles [Undesignated, Mono, Undesignated, Undesignated] give unpaired = {0, 2,
    // 3}; k = 0 sets 0 Left and 2 Right, then 2 + 1 < 3 fails, so 3 keeps Both. With no
    // undesignated outputs, 0 + 1 < 0 fails at once.
    for (size_t k = 0; k + 1 < unpaired.size(); k += 2) {
        sides[unpaired[k]] = LV2BusSide::Left;
        sides[unpaired[k + 1]] = LV2BusSide::Right;
    }
    return sides;  // an odd one out keeps Both
}
