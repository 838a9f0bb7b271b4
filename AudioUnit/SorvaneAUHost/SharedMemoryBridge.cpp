#include "SharedMemoryBridge.h"

#include "HostLog.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace {

// Largest capacity whose byte length is representable both as a 64-bit count
// and as a file length.
constexpr uint64_t kMaxCapacity = uint64_t(std::numeric_limits<off_t>::max()) / sizeof(float);

// Opens the ring path for a new ring: created when nothing is there (and
// then known to be ours), else truncated. Nothing but the descriptor when the
// file was there before.
UniqueFd openNewRing(const std::string& path, bool* created) {
    *created = false;
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd) {
        *created = true;
        return fd;
    }
    if (errno != EEXIST) return fd;
    return UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
}

bool sameFile(const std::string& path, const SharedMemoryBridge::FileIdentity& identity) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && info.st_dev == identity.device && info.st_ino == identity.inode;
}

}  // namespace

SharedMemoryBridge::SharedMemoryBridge(std::string path, void* mapping, uint64_t bytes, UniqueFd file,
                                       std::optional<FileIdentity> created)
    : buffer_(static_cast<float*>(mapping)), bufferSize_(bytes / sizeof(float)), path_(std::move(path)),
      mappedBytes_(bytes), file_(std::move(file)), created_(created) {}

SharedMemoryBridge::~SharedMemoryBridge() { unmap(); }

std::shared_ptr<SharedMemoryBridge> SharedMemoryBridge::initWithPath(const std::string& path, uint64_t capacity) {
    // A capacity whose byte length does not fit a file length would otherwise
    // wrap to a small mapping that the ring still believes to be huge; it is
    // refused before anything is created.
    if (capacity > kMaxCapacity) {
        hostLog("[SharedMemoryBridge] Failed to size file: %s", std::strerror(EFBIG));
        return nullptr;
    }
    bool created = false;
    UniqueFd fd = openNewRing(path, &created);
    if (!fd) {
        hostLog("[SharedMemoryBridge] Failed to create file: %s", std::strerror(errno));
        return nullptr;
    }
    struct stat info {};
    std::optional<FileIdentity> identity;
    if (created && ::fstat(fd.get(), &info) == 0) identity = FileIdentity{info.st_dev, info.st_ino};
    // Drops the file again when it cannot become a ring: one the host created
    // is removed, one that was there before stays empty.
    auto abandon = [&] {
        if (identity && sameFile(path, *identity))
            ::unlink(path.c_str());
        else
            (void)!::ftruncate(fd.get(), 0);
    };

    // The blocks are reserved, not just the length set: a ring whose file
    // system fills up later would otherwise fault on the first write into a
    // hole, and a full disk fails here instead.
    const uint64_t bytes = capacity * sizeof(float);
    if (const int error = ::posix_fallocate(fd.get(), 0, static_cast<off_t>(bytes)); error != 0) {
        hostLog("[SharedMemoryBridge] Failed to size file: %s", std::strerror(error));
        abandon();
        return nullptr;
    }
    void* mapping = mapFd(fd.get(), bytes);
    if (!mapping) {
        abandon();
        return nullptr;
    }
    return std::make_shared<SharedMemoryBridge>(path, mapping, bytes, std::move(fd), identity);
}

std::shared_ptr<SharedMemoryBridge> SharedMemoryBridge::initWithExistingPath(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd) {
        hostLog("[SharedMemoryBridge] Failed to open %s: %s", path.c_str(), std::strerror(errno));
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        hostLog("[SharedMemoryBridge] Failed to stat %s: %s", path.c_str(), std::strerror(errno));
        return nullptr;
    }
    const uint64_t bytes = st.st_size > 0 ? uint64_t(st.st_size) : 0;
    void* mapping = mapFd(fd.get(), bytes);
    if (!mapping) return nullptr;
    return std::make_shared<SharedMemoryBridge>(path, mapping, bytes, std::move(fd), std::nullopt);
}

void* SharedMemoryBridge::mapFd(int fd, uint64_t size) {
    void* mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapping == MAP_FAILED) {
        hostLog("[SharedMemoryBridge] mmap failed: %s", std::strerror(errno));
        return nullptr;
    }
    if (reinterpret_cast<uintptr_t>(mapping) % alignof(float) != 0)
        hostLog("[SharedMemoryBridge] Warning: pointer not aligned to 4 bytes");
    return mapping;
}

std::optional<uint64_t> SharedMemoryBridge::currentFileBytes() const {
    struct stat st {};
    if (!file_ || ::fstat(file_.get(), &st) != 0) return std::nullopt;
    return st.st_size > 0 ? uint64_t(st.st_size) : 0;
}

void SharedMemoryBridge::unmap() {
    if (!buffer_) return;
    ::munmap(buffer_, mappedBytes_);
    mappedBytes_ = 0;
    buffer_ = nullptr;
    bufferSize_ = 0;
    file_.reset();
    hostLog("[SharedMemoryBridge] Unmapped %s", path_.c_str());
}

void SharedMemoryBridge::discard() {
    unmap();
    if (created_ && sameFile(path_, *created_)) ::unlink(path_.c_str());
    created_.reset();
}
