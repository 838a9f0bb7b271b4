// How plugin processes are run. Defaults suit every use; each can be changed
// for tests and diagnosis through an environment variable of the host,
// read once per process (README, "Plugin processes"):
//
//   SORVANE_PLUGIN_PROCESS            the program (default: SorvanePluginProcess
//                                     beside the running program); "none"
//                                     turns out-of-process instantiation off
//   SORVANE_PLUGIN_BLOCK_TIMEOUT_MS   deadline of one render block (1000)
//   SORVANE_PLUGIN_CONTROL_TIMEOUT_MS deadline of a state, parameter or
//                                     render-resource request (10000)
//   SORVANE_PLUGIN_LOAD_TIMEOUT_MS    deadline of instantiation (30000)
//   SORVANE_PLUGIN_MEMORY_LIMIT_MB    address-space cap of a plugin process
//                                     (0, the default: none)
//   SORVANE_PLUGIN_NETWORK            "isolated" (default): a network
//                                     namespace of its own; "shared": the
//                                     host's network
//   SORVANE_PLUGIN_SPIN_US            longest spin before sleeping while
//                                     blocks follow closely, and the spin
//                                     on either side of the time a block is
//                                     due while they come at a steady pace
//                                     (100; 0: never spin)
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct PluginProcessSettings {
    // Empty when out-of-process instantiation is turned off.
    std::string program;
    std::chrono::milliseconds blockTimeout{1000};
    std::chrono::milliseconds controlTimeout{10000};
    std::chrono::milliseconds loadTimeout{30000};
    uint64_t memoryLimitBytes = 0;
    bool isolateNetwork = true;
    uint32_t spinMicros = 100;

    // The settings of this process (read on first use).
    static const PluginProcessSettings& current();
    // The settings given by a variable lookup (a pure function of it), with
    // the program found beside `runningProgram` unless named.
    using Lookup = std::function<std::optional<std::string>(const char* name)>;
    static PluginProcessSettings read(const Lookup& lookup, const std::string& runningProgram);
};

// A decimal number of 1 to 9 digits (no sign, no spaces), or nothing.
std::optional<uint32_t> parsePluginProcessSetting(std::string_view text);
