/*
 * Resolves how plugin processes are run from a name-to-value lookup. read starts from the struct's
 * defaults and replaces each one whose variable is present and valid. current applies read once to
 * the real environment and to the path of the running executable, and keeps the result for the
 * life of the process.
 */
#include "PluginProcessSettings.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace {

constexpr const char* kProgramName = "SorvanePluginProcess";

std::optional<std::string> fromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

std::string runningProgramPath() {
    std::error_code error;
    const auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    // An unreadable link gives an empty path, which read turns into the bare program name.
    return error ? std::string() : path.string();
}

}  // namespace

std::optional<uint32_t> parsePluginProcessSetting(std::string_view text) {
    // Nine digits at most keeps the value below 10^9, so it cannot overflow uint32_t. For example,
    // "42" gives 42, while "+4" and "4 " give nothing.
    if (text.empty() || text.size() > 9) return std::nullopt;
    uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + uint32_t(c - '0');
    }
    return value;
}

PluginProcessSettings PluginProcessSettings::read(const Lookup& lookup, const std::string& runningProgram) {
    PluginProcessSettings settings;
    // A value that is not a number leaves the default.
    auto milliseconds = [&](const char* name, std::chrono::milliseconds& target) {
        // Zero is refused just like text, so a deadline never becomes 0 ms.
        if (auto text = lookup(name))
            if (auto value = parsePluginProcessSetting(*text); value && *value > 0)
                target = std::chrono::milliseconds(*value);
    };
    // An empty value counts as unset and falls back to the program beside the running one.
    if (auto program = lookup("SORVANE_PLUGIN_PROCESS"); program && !program->empty()) {
        settings.program = *program == "none" ? std::string() : *program;
    } else {
        const auto directory = std::filesystem::path(runningProgram).parent_path();
        settings.program = (directory / kProgramName).string();
    }
    milliseconds("SORVANE_PLUGIN_BLOCK_TIMEOUT_MS", settings.blockTimeout);
    milliseconds("SORVANE_PLUGIN_CONTROL_TIMEOUT_MS", settings.controlTimeout);
    milliseconds("SORVANE_PLUGIN_LOAD_TIMEOUT_MS", settings.loadTimeout);
    if (auto text = lookup("SORVANE_PLUGIN_MEMORY_LIMIT_MB"))
        if (auto value = parsePluginProcessSetting(*text)) settings.memoryLimitBytes = uint64_t(*value) << 20;
    if (auto text = lookup("SORVANE_PLUGIN_NETWORK")) settings.isolateNetwork = *text != "shared";
    if (auto text = lookup("SORVANE_PLUGIN_SPIN_US"))
        if (auto value = parsePluginProcessSetting(*text)) settings.spinMicros = std::min<uint32_t>(*value, 10000);
    return settings;
}

const PluginProcessSettings& PluginProcessSettings::current() {
    static const PluginProcessSettings settings = read(fromEnvironment, runningProgramPath());
    return settings;
}
