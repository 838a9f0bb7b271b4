// The directory in which one plugin instance keeps the files of its state,
// and the path features built on it (state:makePath, state:mapPath,
// state:freePath). Paths inside the directory are abstracted to paths
// relative to it, so a saved state can carry its files along and a restored
// one finds them again in the restoring instance's own directory. The
// directory is made under $TMPDIR (else /tmp) on first use and removed with
// everything in it when the object goes.
#pragma once

#include <lv2/core/lv2.h>
#include <lv2/state/state.h>

#include <mutex>
#include <string>
#include <string_view>

// True for a path that stays inside a directory when appended to it: not
// empty, not absolute, no empty, "." or ".." segment, no NUL byte.
bool isContainedRelativePath(std::string_view path);

class LV2StateDirectory {
public:
    LV2StateDirectory();
    ~LV2StateDirectory();
    LV2StateDirectory(const LV2StateDirectory&) = delete;
    LV2StateDirectory& operator=(const LV2StateDirectory&) = delete;

    // The directory, made when first asked for; empty when it cannot be made.
    std::string path();
    // Absolute path of a file of the state, with its parent directories
    // made; empty when the relative path is not contained or the directory
    // cannot be made.
    std::string makeFile(std::string_view relative);
    // Relative to the directory when inside it, else unchanged.
    std::string abstractPath(std::string_view absolute);
    // Inside the directory when relative, else unchanged.
    std::string absolutePath(std::string_view abstract);

    const LV2_Feature* makePathFeature() const { return &makePathFeature_; }
    const LV2_Feature* mapPathFeature() const { return &mapPathFeature_; }
    const LV2_Feature* freePathFeature() const { return &freePathFeature_; }

private:
    std::mutex mutex_;
    std::string path_;
    LV2_State_Make_Path makePath_;
    LV2_State_Map_Path mapPath_;
    LV2_State_Free_Path freePath_;
    LV2_Feature makePathFeature_, mapPathFeature_, freePathFeature_;
};
