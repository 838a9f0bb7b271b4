// The directory in which one plugin instance keeps the files of its state,
// and the path features built on it (state:makePath, state:mapPath,
// state:freePath). Paths inside the directory are abstracted to paths
// relative to it, so a saved state can carry its files along and a restored
// one finds them again in the restoring instance's own directory. The
// directory is made under $TMPDIR (else /tmp) on first use, named
// "sorvane-lv2-<pid>.XXXXXX" after the process that made it, and removed with
// everything in it when the object goes; removeAbandoned clears those of
// processes that ended without removing theirs.
//
// Files of a state are written relative to the directory's descriptor,
// never through a link: a link inside the directory (planted, or made by a
// plugin) cannot carry a write outside it. Thread-safe.
#pragma once

#include <lv2/core/lv2.h>
#include <lv2/state/state.h>

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

    struct File {
        std::string_view name;  // contained relative path
        std::span<const uint8_t> contents;
    };
    // Writes every file or none: each is written completely beside its final
    // name first and renamed into place only once all of them are, so a
    // failure (a full disk) leaves the files that were there before whole and
    // nothing new behind. A file whose path would go through a link, or
    // whose name is taken by a directory, is refused before anything is
    // written. False with the reason ("Could not write state file "x": No
    // space left on device") when the files are not all written.
    bool writeFiles(std::span<const File> files, std::string* error);
    // Relative paths of everything in the directory that is not a directory
    // (files, links), without following links.
    std::vector<std::string> fileNames();
    // Removes the named entries (a link itself, never what it points to) and
    // then the directories they leave empty.
    void removeFiles(const std::vector<std::string>& names);

    // Removes the state directories under $TMPDIR (else /tmp) that processes
    // of this user made and that no longer run; returns how many it removed.
    // Directories of running processes and anything not named like ours stay.
    static size_t removeAbandoned();
    // Where state directories are made.
    static std::string temporaryRoot();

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
