// Where the audio outputs of an LV2 instrument past its main pair go on the
// stereo bus, as pure functions of what the plugin's data says of them.
#include "lv2/host/LV2OutputMix.h"

#include <lv2/port-groups/port-groups.h>

#include <gtest/gtest.h>

namespace {

using Role = LV2OutputRole;
using Side = LV2BusSide;

// Any left-side designation gives Left and any right-side one gives Right; center and
// low-frequency designations give Mono. An unknown URI also gives Mono, not Undesignated. With no
// designation, a mono group gives Mono, and otherwise the output stays Undesignated.
TEST(LV2OutputMix, ADesignationNamesTheSideElseTheOutputIsMono) {
    struct Case {
        const char* designation;
        bool inMonoGroup;
        Role role;
    };
    const Case cases[] = {
        {LV2_PORT_GROUPS__left, false, Role::Left},
        {LV2_PORT_GROUPS__centerLeft, false, Role::Left},
        {LV2_PORT_GROUPS__sideLeft, false, Role::Left},
        {LV2_PORT_GROUPS__rearLeft, false, Role::Left},
        {LV2_PORT_GROUPS__right, false, Role::Right},
        {LV2_PORT_GROUPS__centerRight, false, Role::Right},
        {LV2_PORT_GROUPS__sideRight, false, Role::Right},
        {LV2_PORT_GROUPS__rearRight, true, Role::Right},  // the designation wins over the group
        {LV2_PORT_GROUPS__center, false, Role::Mono},
        {LV2_PORT_GROUPS__lowFrequencyEffects, false, Role::Mono},
        {"http://example.org/elsewhere#left", false, Role::Mono},
        {"", true, Role::Mono},
        {"", false, Role::Undesignated},
    };
    for (const Case& c : cases)
        EXPECT_EQ(lv2OutputRole(c.designation, c.inMonoGroup), c.role) << c.designation << " " << c.inMonoGroup;
}

// Designated outputs keep their side and Mono goes to both sides. Undesignated outputs are counted
// among themselves, alternating Left and Right. In {R,U,L,M,U,U} the first U goes Left and the
// second goes Right. The third U has no partner, so it goes to both sides.
TEST(LV2OutputMix, UndesignatedOutputsPairUpInOrderAndOneLeftOverGoesToBoth) {
    struct Case {
        std::vector<Role> roles;
        std::vector<Side> sides;
    };
    const Role L = Role::Left, R = Role::Right, M = Role::Mono, U = Role::Undesignated;
    const Case cases[] = {
        {{}, {}},
        {{U}, {Side::Both}},
        {{U, U}, {Side::Left, Side::Right}},
        {{U, U, U}, {Side::Left, Side::Right, Side::Both}},
        {{R, U, L, M, U, U}, {Side::Right, Side::Left, Side::Left, Side::Both, Side::Right, Side::Both}},
        {{R, R, L}, {Side::Right, Side::Right, Side::Left}},
        {{M, U, M, U}, {Side::Both, Side::Left, Side::Both, Side::Right}},
    };
    // An empty role list must give an empty side list.
    for (const Case& c : cases) EXPECT_EQ(lv2BusSides(c.roles), c.sides) << c.roles.size() << " roles";
}

}  // namespace
