// Everything that makes an LV2 instrument instance sound as it does: its
// control inputs by port symbol and the plugin's own state.
#pragma once

#include "LV2State.h"

#include <map>
#include <string>

struct LV2InstrumentState {
    static constexpr int64_t kVersion = 1;
    std::string pluginURI;
    std::map<std::string, float> controls;
    LV2StateSnapshot plugin;
    bool operator==(const LV2InstrumentState&) const = default;
};
