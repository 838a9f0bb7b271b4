// A plugin instance's own state through the LV2 state extension, taken out
// of the instance as plain values (keys and types as URIs, files the state
// refers to carried along) and put back into the same or another instance.
#pragma once

#include "LV2StateDirectory.h"

#include <lv2/core/lv2.h>
#include <lv2/state/state.h>

#include <cstdint>
#include <string>
#include <vector>

struct LV2StateProperty {
    std::string key;   // URI
    std::string type;  // URI
    uint32_t flags = 0;
    // The value's bytes; for atom:URID values the URI's text, for atom:Path
    // values the abstract path (relative to the state directory, or absolute).
    std::vector<uint8_t> value;
    bool operator==(const LV2StateProperty&) const = default;
};

struct LV2StateFile {
    std::string name;  // relative to the state directory
    std::vector<uint8_t> contents;
    bool operator==(const LV2StateFile&) const = default;
};

struct LV2StateSnapshot {
    std::vector<LV2StateProperty> properties;
    std::vector<LV2StateFile> files;
    bool operator==(const LV2StateSnapshot&) const = default;
};

// Calls the plugin's save. Values that are not plain data are left out
// (with a log line naming them). False with a description when the plugin
// reports a failure.
bool lv2SaveState(const LV2_State_Interface& interface, LV2_Handle handle, LV2StateDirectory& directory,
                  const LV2_Feature* const* features, const std::string& pluginName, LV2StateSnapshot* out,
                  std::string* error);

// Checks a snapshot that may come from anywhere: file names and relative
// path values must stay inside the state directory, and no file name may be
// the directory of another. A pure function.
bool lv2CheckStateSnapshot(const LV2StateSnapshot& snapshot, std::string* error);

// Writes the snapshot's files into the directory (all or none, see
// LV2StateDirectory::writeFiles), then calls the plugin's restore; once the
// plugin has taken the state, files of earlier states that this one does not
// carry are removed. The caller makes sure nothing else runs on the instance
// meanwhile.
bool lv2RestoreState(const LV2_State_Interface& interface, LV2_Handle handle, LV2StateDirectory& directory,
                     const LV2_Feature* const* features, const LV2StateSnapshot& snapshot, std::string* error);
