// The settings of plugin processes as read from the host's environment: a
// pure function of the variables, each at its edges.
#include "pluginprocess/PluginProcessSettings.h"

#include <gtest/gtest.h>

#include <map>

namespace {

// Looks each name up in the map, so a name missing from the map reads as unset, and an entry whose
// value is empty still counts as present. The lambda captures the map by reference, which holds
// because read finishes before readWith returns. In the tests, the expected default program lies
// in the same directory as the path passed as the second argument.
PluginProcessSettings readWith(std::map<std::string, std::string> variables) {
    return PluginProcessSettings::read(
        [&](const char* name) -> std::optional<std::string> {
            const auto found = variables.find(name);
            if (found == variables.end()) return std::nullopt;
            return found->second;
        },
        "/opt/sorvane/bin/SorvaneAUHost");
}

// An empty map exercises every fallback at once: a memory limit of 0 and network isolation turned
// on are the defaults, as well as the three deadlines and the spin.
TEST(PluginProcessSettings, DefaultsWithoutAnyVariable) {
    const PluginProcessSettings settings = readWith({});
    EXPECT_EQ(settings.program, "/opt/sorvane/bin/SorvanePluginProcess");
    EXPECT_EQ(settings.blockTimeout, std::chrono::milliseconds(1000));
    EXPECT_EQ(settings.controlTimeout, std::chrono::milliseconds(10000));
    EXPECT_EQ(settings.loadTimeout, std::chrono::milliseconds(30000));
    EXPECT_EQ(settings.memoryLimitBytes, 0u);
    EXPECT_TRUE(settings.isolateNetwork);
    EXPECT_EQ(settings.spinMicros, 100u);
}

// Each value here differs from its default, so a variable that is read into the wrong field fails
// the test. A spin of 0 is kept as given, even though a deadline of 0 is refused.
TEST(PluginProcessSettings, EachVariable) {
    const PluginProcessSettings settings = readWith({
        {"SORVANE_PLUGIN_PROCESS", "/elsewhere/program"},
        {"SORVANE_PLUGIN_BLOCK_TIMEOUT_MS", "250"},
        {"SORVANE_PLUGIN_CONTROL_TIMEOUT_MS", "1500"},
        {"SORVANE_PLUGIN_LOAD_TIMEOUT_MS", "60000"},
        {"SORVANE_PLUGIN_MEMORY_LIMIT_MB", "512"},
        {"SORVANE_PLUGIN_NETWORK", "shared"},
        {"SORVANE_PLUGIN_SPIN_US", "0"},
    });
    EXPECT_EQ(settings.program, "/elsewhere/program");
    EXPECT_EQ(settings.blockTimeout, std::chrono::milliseconds(250));
    EXPECT_EQ(settings.controlTimeout, std::chrono::milliseconds(1500));
    EXPECT_EQ(settings.loadTimeout, std::chrono::milliseconds(60000));
    // The limit is given in megabytes and stored in bytes, so it is shifted left by 20: 512 << 20
    // = 536870912.
    EXPECT_EQ(settings.memoryLimitBytes, uint64_t(512) << 20);
    EXPECT_FALSE(settings.isolateNetwork);
    EXPECT_EQ(settings.spinMicros, 0u);
}

TEST(PluginProcessSettings, TheProgramNoneTurnsOutOfProcessOffAndEmptyMeansTheDefault) {
    // Only the exact text "none" clears the program; an empty value behaves as if the variable
    // were unset.
    EXPECT_EQ(readWith({{"SORVANE_PLUGIN_PROCESS", "none"}}).program, "");
    EXPECT_EQ(readWith({{"SORVANE_PLUGIN_PROCESS", ""}}).program, "/opt/sorvane/bin/SorvanePluginProcess");
}

// A value that is not a plain decimal number (or a deadline of 0) leaves
// the default: a typo must not turn a deadline into none.
TEST(PluginProcessSettings, ValuesThatAreNoNumbersLeaveTheDefault) {
    // "1234567890" has ten digits, one more than the parser takes (see the 999999999 limit below),
    // so it is refused like the other non-decimal texts.
    for (const char* text : {"", "abc", "-5", "+5", " 5", "5 ", "1e3", "0x10", "1234567890", "0"}) {
        const PluginProcessSettings settings =
            readWith({{"SORVANE_PLUGIN_BLOCK_TIMEOUT_MS", text}, {"SORVANE_PLUGIN_CONTROL_TIMEOUT_MS", text}});
        EXPECT_EQ(settings.blockTimeout, std::chrono::milliseconds(1000)) << '"' << text << '"';
        EXPECT_EQ(settings.controlTimeout, std::chrono::milliseconds(10000)) << '"' << text << '"';
    }
    EXPECT_EQ(readWith({{"SORVANE_PLUGIN_MEMORY_LIMIT_MB", "lots"}}).memoryLimitBytes, 0u);
    EXPECT_EQ(readWith({{"SORVANE_PLUGIN_SPIN_US", "-1"}}).spinMicros, 100u);
}

TEST(PluginProcessSettings, EdgesOfTheNumbers) {
    EXPECT_EQ(readWith({{"SORVANE_PLUGIN_BLOCK_TIMEOUT_MS", "999999999"}}).blockTimeout,
              std::chrono::milliseconds(999999999));
    EXPECT_EQ(readWith({{"SORVANE_PLUGIN_MEMORY_LIMIT_MB", "999999999"}}).memoryLimitBytes, uint64_t(999999999) << 20);
    // A spin longer than 10 ms is never what anyone wants: capped.
    EXPECT_EQ(readWith({{"SORVANE_PLUGIN_SPIN_US", "50000"}}).spinMicros, 10000u);
    EXPECT_TRUE(readWith({{"SORVANE_PLUGIN_NETWORK", "isolated"}}).isolateNetwork);
    // Only "shared" turns isolation off; every other text, including unknown ones, keeps it on.
    EXPECT_TRUE(readWith({{"SORVANE_PLUGIN_NETWORK", "anything else"}}).isolateNetwork);
}

TEST(PluginProcessSettings, ParsesOnlyPlainDecimals) {
    EXPECT_EQ(parsePluginProcessSetting("0"), 0u);
    // Leading zeros are accepted and dropped.
    EXPECT_EQ(parsePluginProcessSetting("007"), 7u);
    EXPECT_EQ(parsePluginProcessSetting("999999999"), 999999999u);
    // 1000000000 is the first ten-digit value, so 999999999 is the largest number the parser
    // returns.
    EXPECT_EQ(parsePluginProcessSetting("1000000000"), std::nullopt);
    EXPECT_EQ(parsePluginProcessSetting(""), std::nullopt);
    EXPECT_EQ(parsePluginProcessSetting("12a"), std::nullopt);
}

}  // namespace
