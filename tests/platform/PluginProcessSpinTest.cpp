// When a side of a plugin process's shared block spins before it sleeps:
// while spins pay, and again now and then after they stopped paying.
#include "pluginprocess/PluginProcessSpin.h"

#include <gtest/gtest.h>

namespace {

// How many of the next `blocks` decisions are to spin, with every spin
// ending as `paid` says.
int spinsAmong(PluginProcessSpin& spin, int blocks, bool paid) {
    int spins = 0;
    for (int i = 0; i < blocks; ++i) {
        if (!spin.shouldSpin()) continue;
        ++spins;
        spin.spun(paid);
    }
    return spins;
}

TEST(PluginProcessSpin, SpinsOnWhileSpinsPay) {
    PluginProcessSpin spin;
    EXPECT_EQ(spinsAmong(spin, 1000, true), 1000);
}

// One spin that runs out turns spinning off; one spin every
// kRetryAfter blocks tries again.
TEST(PluginProcessSpin, SpinsThatRunOutTurnItOffWithARetryNowAndThen) {
    PluginProcessSpin spin;
    EXPECT_EQ(spinsAmong(spin, 1, false), 1);
    EXPECT_EQ(spinsAmong(spin, PluginProcessSpin::kRetryAfter - 1, false), 0);
    EXPECT_EQ(spinsAmong(spin, 1, false), 1);
    EXPECT_EQ(spinsAmong(spin, 10 * PluginProcessSpin::kRetryAfter, false), 10);
}

// A retry that pays turns spinning on again for good.
TEST(PluginProcessSpin, ARetryThatPaysTurnsItBackOn) {
    PluginProcessSpin spin;
    spinsAmong(spin, 1, false);
    spinsAmong(spin, PluginProcessSpin::kRetryAfter - 1, true);
    EXPECT_EQ(spinsAmong(spin, 1, true), 1);
    EXPECT_EQ(spinsAmong(spin, 500, true), 500);
}

// After a long run of spins that paid, a single one that runs out does not
// turn it off; a few in a row do.
TEST(PluginProcessSpin, ALongRunThatPaidOutlastsASingleMiss) {
    PluginProcessSpin spin;
    spinsAmong(spin, 100, true);
    EXPECT_EQ(spinsAmong(spin, 1, false), 1);
    EXPECT_TRUE(spin.shouldSpin());
    spin.spun(false);
    EXPECT_FALSE(spin.shouldSpin());
}

}  // namespace
