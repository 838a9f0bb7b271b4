/*
 * Wraps one open/fstat/mmap sequence in a move-only owner of the mapped range. map() sizes the
 * mapping from the file's length at that moment and returns an empty object on any failure. A move
 * transfers the range and leaves the source empty, and reset() or the destructor unmaps it.
 */
#include "SharedFileMapping.h"

#include <Platform/Foundation.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace {

// Closes the descriptor on every way out of map().
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

} // namespace

SharedFileMapping SharedFileMapping::map(const std::string& path) {
    NSLog("[SORVANE] Opening %s", path.c_str());
    // O_CLOEXEC keeps the descriptor out of child processes. FileDescriptor closes it on each
    // return, including after a successful mmap.
    const FileDescriptor file(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (file.get() < 0) {
        NSLog("[SORVANE] Failed to open shared memory file: %s", std::strerror(errno));
        return {};
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        NSLog("[SORVANE] Failed to get size of shared memory file: %s", std::strerror(errno));
        return {};
    }
    // The whole file is mapped from offset 0. Example: a 10-byte file maps 10 bytes and
    // floatCount() reports 2.
    const size_t bytes = size_t(status.st_size);
    void* address = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, file.get(), 0);
    if (address == MAP_FAILED) {
        NSLog("[SORVANE] Failed to mmap shared memory: %s", std::strerror(errno));
        return {};
    }
    // The misalignment is only logged, and the mapping is still returned.
    if (reinterpret_cast<uintptr_t>(address) % 4 != 0) NSLog("[SORVANE] Shared memory pointer is not aligned to 4 bytes!");
    return SharedFileMapping(address, bytes);
}

SharedFileMapping::~SharedFileMapping() { reset(); }

SharedFileMapping::SharedFileMapping(SharedFileMapping&& other) noexcept
    : address_(std::exchange(other.address_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

SharedFileMapping& SharedFileMapping::operator=(SharedFileMapping&& other) noexcept {
    if (this != &other) {
        // This object's own range is released before it takes the other's. The self-check keeps a
        // self-move from unmapping the range it would keep.
        reset();
        address_ = std::exchange(other.address_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

void SharedFileMapping::reset() {
    if (address_) ::munmap(address_, bytes_);
    address_ = nullptr;
    bytes_ = 0;
}
