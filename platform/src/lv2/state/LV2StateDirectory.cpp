/*
 * Keeps a temporary directory for a plugin instance's state files, made on first need, and gives
 * plugins the LV2 makePath, mapPath and freePath features on top of it. Every file operation
 * starts from a descriptor of that directory and walks down with openat and O_NOFOLLOW. So when
 * the host writes, lists or removes, a link placed inside is not followed. writeFiles checks every
 * target, writes each file beside its name under a fresh temporary name, and only then renames
 * them into place. Directory names carry the creating pid, which lets removeAbandoned delete those
 * of processes that have ended.
 */
#include "LV2StateDirectory.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Returns null when malloc fails, which the plugin sees as no path.
char* copyForPlugin(const std::string& text) {
    // The plugin frees it through state:freePath (free).
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// An empty result from makeFile (a name leaving the directory, or a link on the way) becomes null
// for the plugin.
char* makePath(LV2_State_Make_Path_Handle handle, const char* path) {
    if (!path) return nullptr;
    const std::string made = static_cast<LV2StateDirectory*>(handle)->makeFile(path);
    return made.empty() ? nullptr : copyForPlugin(made);
}

char* abstractPath(LV2_State_Map_Path_Handle handle, const char* absolute) {
    if (!absolute) return nullptr;
    // Both mapping callbacks hand out a malloc'd copy that the plugin releases through freePath.
    return copyForPlugin(static_cast<LV2StateDirectory*>(handle)->abstractPath(absolute));
}

char* absolutePath(LV2_State_Map_Path_Handle handle, const char* abstract) {
    if (!abstract) return nullptr;
    return copyForPlugin(static_cast<LV2StateDirectory*>(handle)->absolutePath(abstract));
}

void freePath(LV2_State_Free_Path_Handle, char* path) { std::free(path); }

constexpr std::string_view kNamePrefix = "sorvane-lv2-";

// A descriptor, closed with the object.
class Descriptor {
public:
    // Owns one file descriptor, -1 meaning none. Move assignment swaps, so the previous descriptor
    // is closed when the moved-from object is destroyed.
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    int get() const { return fd_; }
    // Hands ownership to the caller, used where the result of close matters.
    int release() { return std::exchange(fd_, -1); }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

std::string systemText(int error) { return std::strerror(error); }

// "a/b/c" as "a/b" and "c"; a name without a slash has an empty parent.
std::pair<std::string_view, std::string_view> splitLast(std::string_view relative) {
    const size_t slash = relative.rfind('/');
    if (slash == std::string_view::npos) return {{}, relative};
    return {relative.substr(0, slash), relative.substr(slash + 1)};
}

// The state directory itself, opened without following a link: every path
// inside it is reached from this descriptor.
Descriptor openRoot(const std::string& root) {
    // Fails when the root itself is a link, so the tree is reached only through the real
    // directory.
    return Descriptor(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool isLink(int directory, const std::string& name) {
    struct stat info {};
    return ::fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

// A directory inside `root`, reached segment by segment without following
// a link; with `made`, missing directories are made and their relative paths
// appended to it. On failure: the errno, the segment's relative path, and
// whether a link stands there.
struct OpenedDirectory {
    Descriptor fd;
    int error = 0;
    std::string at;
    bool link = false;
};

OpenedDirectory openInside(int root, std::string_view relative, std::vector<std::string>* made) {
    OpenedDirectory result;
    // A duplicate of root, so the result owns its own descriptor and an empty relative path gives
    // the root itself.
    result.fd = Descriptor(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!result.fd) {
        result.error = errno;
        return result;
    }
    size_t start = 0;
    while (start < relative.size()) {
        // Each pass opens one segment from the previous directory; replacing result.fd closes the
        // parent's descriptor.
        const size_t end = std::min(relative.find('/', start), relative.size());
        const std::string segment(relative.substr(start, end - start));
        const int parent = result.fd.get();
        int fd = ::openat(parent, segment.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // If another process makes the directory first, mkdirat fails but the second openat still
        // succeeds. Only directories this call made are recorded: for "a/b" with only "a" present,
        // "a/b" is recorded.
        if (fd < 0 && errno == ENOENT && made) {
            if (::mkdirat(parent, segment.c_str(), 0777) == 0) made->emplace_back(relative.substr(0, end));
            fd = ::openat(parent, segment.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) {
            result.error = errno;
            result.at = std::string(relative.substr(0, end));
            // The parent is still open here, so the link test looks in the same directory where
            // openat failed.
            result.link = isLink(parent, segment);
            result.fd = Descriptor();
            return result;
        }
        result.fd = Descriptor(fd);
        start = end + 1;
    }
    return result;
}

// A fresh name beside the final one, for a file being written.
std::string partName() {
    // The counter differs on each call in this process and the pid differs across processes; a
    // clash is still caught by O_EXCL in writeFiles.
    static std::atomic<uint64_t> counter{0};
    const uint64_t seed = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                          (uint64_t(::getpid()) << 32) ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
    char name[40];
    // The prefix plus 16 hex digits and the terminator fit in the 40-byte buffer.
    std::snprintf(name, sizeof name, ".sorvane-part-%016llx", static_cast<unsigned long long>(seed));
    return name;
}

// Writes all bytes and makes them durable; the errno of the failure, or 0.
int writeAll(int fd, std::span<const uint8_t> contents) {
    size_t done = 0;
    while (done < contents.size()) {
        const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
        // Interrupted writes are retried; a write of zero bytes is reported as ENOSPC so the loop
        // cannot spin.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return ENOSPC;
        done += size_t(n);
    }
    // A file system that reserves blocks late reports a full disk here.
    if (::fsync(fd) != 0) return errno;
    return 0;
}

// Relative paths of every non-directory below `directory`, without
// following links.
void collectFiles(int directory, const std::string& prefix, int depth, std::vector<std::string>* names) {
    // Levels deeper than 128 are left unlisted, which bounds the recursion.
    constexpr int kDeepest = 128;
    if (depth > kDeepest) return;
    // fdopendir takes ownership and closedir closes it, so a duplicate is listed and the caller's
    // descriptor stays open.
    const int copy = ::fcntl(directory, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return;
    DIR* listing = ::fdopendir(copy);
    if (!listing) {
        ::close(copy);
        return;
    }
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat info {};
        // Entries that vanish or cannot be examined are skipped. Links and other non-directories
        // are listed as files, so removeFiles can delete them.
        if (::fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const std::string relative = prefix.empty() ? name : prefix + "/" + name;
        if (!S_ISDIR(info.st_mode)) {
            names->push_back(relative);
            continue;
        }
        const Descriptor inner(::openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (inner) collectFiles(inner.get(), relative, depth + 1, names);
    }
    ::closedir(listing);
}

// Removes one entry inside `root` (unlinkat flags: 0, or AT_REMOVEDIR for
// an empty directory), reaching it without following a link.
void removeEntry(int root, std::string_view relative, int flags) {
    auto [parent, name] = splitLast(relative);
    // The parent is reached without following links; if it cannot be reached nothing is removed,
    // and a failing unlinkat is ignored as well.
    const OpenedDirectory directory = openInside(root, parent, nullptr);
    if (!directory.fd) return;
    ::unlinkat(directory.fd.get(), std::string(name).c_str(), flags);
}

// "sorvane-lv2-<pid>.XXXXXX": the pid, or 0 when the name is not one of ours.
pid_t ownerOfName(std::string_view name) {
    if (!name.starts_with(kNamePrefix)) return 0;
    name.remove_prefix(kNamePrefix.size());
    const size_t dot = name.find('.');
    // The pid part must be 1 to 9 digits, which keeps it within long, and the suffix must be
    // exactly the 6 characters mkdtemp puts in place of XXXXXX. For example, 812.aB3xQ9 after the
    // prefix gives 812.
    if (dot == 0 || dot == std::string_view::npos || name.size() - dot - 1 != 6 || dot > 9) return 0;
    long pid = 0;
    for (char c : name.substr(0, dot)) {
        if (c < '0' || c > '9') return 0;
        pid = pid * 10 + (c - '0');
    }
    for (char c : name.substr(dot + 1))
        if (!std::isalnum(static_cast<unsigned char>(c))) return 0;
    return pid > 0 ? pid_t(pid) : 0;
}

// Signal 0 only checks. Any failure other than ESRCH, such as EPERM for another user's process,
// counts as running, so such directories are kept.
bool isRunning(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

} // namespace

std::string LV2StateDirectory::temporaryRoot() {
    const char* tmp = std::getenv("TMPDIR");
    // A relative TMPDIR is ignored.
    return tmp && tmp[0] == '/' ? tmp : "/tmp";
}

bool isContainedRelativePath(std::string_view path) {
    // Rejects empty paths, absolute paths and paths with a zero inside.
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return false;
    size_t start = 0;
    // start may reach the size, so a trailing slash yields an empty last segment: "a/b/" fails, as
    // do "a//b", "./a" and "a/..".
    while (start <= path.size()) {
        const size_t end = std::min(path.find('/', start), path.size());
        const std::string_view segment = path.substr(start, end - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        start = end + 1;
    }
    return true;
}

// Each feature's handle is this object, so the features are usable only while it lives.
LV2StateDirectory::LV2StateDirectory()
    : makePath_{this, ::makePath}, mapPath_{this, ::abstractPath, ::absolutePath}, freePath_{this, ::freePath},
      makePathFeature_{LV2_STATE__makePath, &makePath_}, mapPathFeature_{LV2_STATE__mapPath, &mapPath_},
      freePathFeature_{LV2_STATE__freePath, &freePath_} {}

LV2StateDirectory::~LV2StateDirectory() {
    // A directory never made needs no cleanup; remove_all deletes the tree without following links
    // inside, and its errors are ignored.
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string LV2StateDirectory::path() {
    std::lock_guard lock(mutex_);
    // Made on the first call, under mutex_. When mkdtemp fails, path_ stays empty and a later call
    // tries again; the pid in the name is what ownerOfName reads.
    if (path_.empty()) {
        std::string pattern =
            temporaryRoot() + "/" + std::string(kNamePrefix) + std::to_string(::getpid()) + ".XXXXXX";
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    return path_;
}

std::string LV2StateDirectory::makeFile(std::string_view relative) {
    // A plugin may name a path under the directory it was given.
    const std::string root = path();
    if (root.empty()) return {};
    // With root /tmp/d, the path /tmp/d/a/b.wav gives a/b.wav; a bare relative name is used as it
    // is.
    if (relative.starts_with(root + "/")) relative.remove_prefix(root.size() + 1);
    if (!isContainedRelativePath(relative)) return {};
    // The plugin writes the path itself, following whatever stands there:
    // its directories are made here without following a link, and a path
    // through a link, or naming one, is not given out.
    const Descriptor rootFd = openRoot(root);
    if (!rootFd) return {};
    const auto [parent, name] = splitLast(relative);
    std::vector<std::string> made;
    // Missing directories on the way are made now; the file itself is left for the plugin to
    // create.
    const OpenedDirectory inside = openInside(rootFd.get(), parent, &made);
    if (!inside.fd || isLink(inside.fd.get(), std::string(name))) return {};
    return root + "/" + std::string(relative);
}

std::string LV2StateDirectory::abstractPath(std::string_view absolute) {
    const std::string root = path();
    // Only paths inside the root become relative; anything else stays absolute, and takeFile does
    // not carry it with the state.
    if (!root.empty() && absolute.starts_with(root + "/")) {
        const std::string_view inside = absolute.substr(root.size() + 1);
        if (isContainedRelativePath(inside)) return std::string(inside);
    }
    return std::string(absolute);
}

std::string LV2StateDirectory::absolutePath(std::string_view abstract) {
    if (!abstract.empty() && abstract.front() == '/') return std::string(abstract);
    const std::string root = path();
    // A relative path that could leave the directory is returned unchanged rather than joined to
    // the root.
    if (root.empty() || !isContainedRelativePath(abstract)) return std::string(abstract);
    return root + "/" + std::string(abstract);
}

bool LV2StateDirectory::writeFiles(std::span<const File> files, std::string* error) {
    const auto fail = [&](std::string text) {
        if (error) *error = std::move(text);
        return false;
    };
    const auto cannotWrite = [&](std::string_view name, int code) {
        return fail("Could not write state file \"" + std::string(name) + "\": " + systemText(code));
    };
    const auto throughLink = [&](std::string_view name, const std::string& link) {
        return fail("State file \"" + std::string(name) + "\" would be written through the link \"" + link +
                    "\" in the state directory");
    };
    // With nothing to write, the directory is not even made.
    if (files.empty()) return true;
    const std::string root = path();
    if (root.empty()) return fail("Could not make a state directory under " + temporaryRoot());
    const Descriptor rootFd = openRoot(root);
    if (!rootFd) return fail("Could not open the state directory " + root + ": " + systemText(errno));

    // Nothing is written unless every file can go where its name says.
    for (const File& file : files) {
        const auto [parent, name] = splitLast(file.name);
        const OpenedDirectory directory = openInside(rootFd.get(), parent, nullptr);
        if (!directory.fd) {
            if (directory.link) return throughLink(file.name, directory.at);
            // A missing parent is made in the next pass, and a final name that fstatat cannot find
            // is simply a new file.
            if (directory.error == ENOENT) continue;  // made when written
            return cannotWrite(file.name, directory.error);
        }
        struct stat info {};
        if (::fstatat(directory.fd.get(), std::string(name).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISLNK(info.st_mode)) return throughLink(file.name, std::string(file.name));
        if (S_ISDIR(info.st_mode)) return cannotWrite(file.name, EISDIR);
    }

    // Each file complete beside its final name...
    struct Part {
        std::string_view name;
        std::string temporary;
    };
    std::vector<Part> parts;
    std::vector<std::string> made;
    // undo removes the temporaries from index `from` on, then the directories made, newest first.
    // A directory that still holds something, such as a file already renamed into it, stays
    // because AT_REMOVEDIR fails on it.
    const auto undo = [&](size_t from) {
        for (size_t i = from; i < parts.size(); ++i) {
            const auto parent = splitLast(parts[i].name).first;
            const std::string temporary = parts[i].temporary;
            removeEntry(rootFd.get(), parent.empty() ? temporary : std::string(parent) + "/" + temporary, 0);
        }
        for (auto it = made.rbegin(); it != made.rend(); ++it) removeEntry(rootFd.get(), *it, AT_REMOVEDIR);
    };
    for (const File& file : files) {
        const auto parent = splitLast(file.name).first;
        const OpenedDirectory directory = openInside(rootFd.get(), parent, &made);
        if (!directory.fd) {
            undo(0);
            return directory.link ? throughLink(file.name, directory.at) : cannotWrite(file.name, directory.error);
        }
        Descriptor out;
        std::string temporary;
        // Up to 64 fresh names are tried while the chosen name exists; any other error stops at
        // once.
        for (int attempt = 0; attempt < 64 && !out; ++attempt) {
            temporary = partName();
            out = Descriptor(::openat(directory.fd.get(), temporary.c_str(),
                                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
            if (!out && errno != EEXIST) break;
        }
        if (!out) {
            const int code = errno;
            undo(0);
            return cannotWrite(file.name, code);
        }
        // Recorded before writing, so that undo also removes a partly written temporary.
        parts.push_back({file.name, temporary});
        int code = writeAll(out.get(), file.contents);
        // release gives the descriptor to close so its error can be reported; an earlier write
        // error takes precedence.
        if (::close(out.release()) != 0 && code == 0) code = errno;
        if (code != 0) {
            undo(0);
            return cannotWrite(file.name, code);
        }
    }

    // ... then all of them into place.
    for (size_t i = 0; i < parts.size(); ++i) {
        const auto [parent, name] = splitLast(parts[i].name);
        const OpenedDirectory directory = openInside(rootFd.get(), parent, nullptr);
        // renameat within one directory replaces an existing file at that name in a single step.
        const int code = !directory.fd ? directory.error
                         : ::renameat(directory.fd.get(), parts[i].temporary.c_str(), directory.fd.get(),
                                      std::string(name).c_str()) != 0
                             ? errno
                             : 0;
        if (code != 0) {
            // Files renamed before index i already stand at their names; only the remaining
            // temporaries and empty made directories are removed.
            undo(i);
            return cannotWrite(parts[i].name, code);
        }
    }
    return true;
}

std::vector<std::string> LV2StateDirectory::fileNames() {
    std::string root;
    {
        std::lock_guard lock(mutex_);
        root = path_;
    }
    std::vector<std::string> names;
    if (root.empty()) return names;
    const Descriptor rootFd = openRoot(root);
    if (rootFd) collectFiles(rootFd.get(), "", 0, &names);
    return names;
}

void LV2StateDirectory::removeFiles(const std::vector<std::string>& names) {
    std::string root;
    {
        std::lock_guard lock(mutex_);
        root = path_;
    }
    if (root.empty() || names.empty()) return;
    const Descriptor rootFd = openRoot(root);
    if (!rootFd) return;
    // "a/b/c" adds "a/b" and "a"; the set also merges parents shared by several names.
    std::set<std::string, std::greater<>> parents;  // deepest first
    for (const std::string& name : names) {
        // Names that could leave the directory are skipped.
        if (!isContainedRelativePath(name)) continue;
        removeEntry(rootFd.get(), name, 0);
        for (auto parent = splitLast(name).first; !parent.empty(); parent = splitLast(parent).first)
            parents.emplace(parent);
    }
    // A directory sorts after every path inside it, so the greater-first
    // order empties the inner ones first; a directory still holding
    // something stays.
    for (const std::string& parent : parents) removeEntry(rootFd.get(), parent, AT_REMOVEDIR);
}

size_t LV2StateDirectory::removeAbandoned() {
    const std::string root = temporaryRoot();
    DIR* listing = ::opendir(root.c_str());
    if (!listing) return 0;
    std::vector<std::string> abandoned;
    while (const dirent* entry = ::readdir(listing)) {
        const pid_t owner = ownerOfName(entry->d_name);
        // Names outside the pattern, this process's own and those of running processes are
        // skipped.
        if (owner == 0 || owner == ::getpid() || isRunning(owner)) continue;
        struct stat info {};
        // Only directories owned by the effective user are taken, checked without following a
        // link.
        if (::fstatat(::dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode) ||
            info.st_uid != ::geteuid())
            continue;
        abandoned.push_back(root + "/" + entry->d_name);
    }
    ::closedir(listing);
    size_t removed = 0;
    for (const std::string& directory : abandoned) {
        std::error_code error;
        // Links inside are removed, never followed.
        if (std::filesystem::remove_all(directory, error) > 0 && !error) ++removed;
    }
    return removed;
}
