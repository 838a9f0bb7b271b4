#include "LV2StateDirectory.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <unistd.h>

namespace {

char* copyForPlugin(const std::string& text) {
    // The plugin frees it through state:freePath (free).
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

char* makePath(LV2_State_Make_Path_Handle handle, const char* path) {
    if (!path) return nullptr;
    const std::string made = static_cast<LV2StateDirectory*>(handle)->makeFile(path);
    return made.empty() ? nullptr : copyForPlugin(made);
}

char* abstractPath(LV2_State_Map_Path_Handle handle, const char* absolute) {
    if (!absolute) return nullptr;
    return copyForPlugin(static_cast<LV2StateDirectory*>(handle)->abstractPath(absolute));
}

char* absolutePath(LV2_State_Map_Path_Handle handle, const char* abstract) {
    if (!abstract) return nullptr;
    return copyForPlugin(static_cast<LV2StateDirectory*>(handle)->absolutePath(abstract));
}

void freePath(LV2_State_Free_Path_Handle, char* path) { std::free(path); }

std::string temporaryRoot() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && tmp[0] == '/' ? tmp : "/tmp";
}

} // namespace

bool isContainedRelativePath(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return false;
    size_t start = 0;
    while (start <= path.size()) {
        const size_t end = std::min(path.find('/', start), path.size());
        const std::string_view segment = path.substr(start, end - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        start = end + 1;
    }
    return true;
}

LV2StateDirectory::LV2StateDirectory()
    : makePath_{this, ::makePath}, mapPath_{this, ::abstractPath, ::absolutePath}, freePath_{this, ::freePath},
      makePathFeature_{LV2_STATE__makePath, &makePath_}, mapPathFeature_{LV2_STATE__mapPath, &mapPath_},
      freePathFeature_{LV2_STATE__freePath, &freePath_} {}

LV2StateDirectory::~LV2StateDirectory() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string LV2StateDirectory::path() {
    std::lock_guard lock(mutex_);
    if (path_.empty()) {
        std::string pattern = temporaryRoot() + "/sorvane-lv2.XXXXXX";
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    return path_;
}

std::string LV2StateDirectory::makeFile(std::string_view relative) {
    // A plugin may name a path under the directory it was given.
    const std::string root = path();
    if (root.empty()) return {};
    if (relative.starts_with(root + "/")) relative.remove_prefix(root.size() + 1);
    if (!isContainedRelativePath(relative)) return {};
    const std::filesystem::path file = std::filesystem::path(root) / relative;
    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);
    if (error) return {};
    return file.string();
}

std::string LV2StateDirectory::abstractPath(std::string_view absolute) {
    const std::string root = path();
    if (!root.empty() && absolute.starts_with(root + "/")) {
        const std::string_view inside = absolute.substr(root.size() + 1);
        if (isContainedRelativePath(inside)) return std::string(inside);
    }
    return std::string(absolute);
}

std::string LV2StateDirectory::absolutePath(std::string_view abstract) {
    if (!abstract.empty() && abstract.front() == '/') return std::string(abstract);
    const std::string root = path();
    if (root.empty() || !isContainedRelativePath(abstract)) return std::string(abstract);
    return root + "/" + std::string(abstract);
}
