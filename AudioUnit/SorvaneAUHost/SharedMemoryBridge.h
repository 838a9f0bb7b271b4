// One memory-mapped file shared with the application: the ring of a stream.
#pragma once

#include "UniqueFd.h"

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class SharedMemoryBridge {
public:
    // Creates (or truncates) the file, reserves capacity floats of zeros on
    // its file system and maps it. Nothing on failure (logged); a file that
    // this call created is removed again.
    static std::shared_ptr<SharedMemoryBridge> initWithPath(const std::string& path, uint64_t capacity);
    // Maps an existing file with its size and contents as they are. Nothing on
    // failure, an empty file included (logged).
    static std::shared_ptr<SharedMemoryBridge> initWithExistingPath(const std::string& path);

    // Maps `size` bytes of the descriptor shared and read-write from offset 0;
    // null on failure (logged).
    static void* mapFd(int fd, uint64_t size);

    ~SharedMemoryBridge();
    SharedMemoryBridge(const SharedMemoryBridge&) = delete;
    SharedMemoryBridge& operator=(const SharedMemoryBridge&) = delete;

    // Releases the mapping; does nothing when not mapped.
    void unmap();
    // Unmaps, and removes the file when this bridge created it and it is still
    // the file at the path: for a ring the host made but cannot use.
    void discard();

    float* buffer() const { return buffer_; }
    // Length of the mapping in floats.
    uint64_t bufferSize() const { return bufferSize_; }
    const std::string& path() const { return path_; }
    uint64_t mappedBytes() const { return mappedBytes_; }
    bool createdFile() const { return created_.has_value(); }
    // The file's current length, or nothing when it cannot be read. Another
    // process may cut the file shorter than the mapping at any time.
    std::optional<uint64_t> currentFileBytes() const;

    // The mapped file's identity, when this bridge created the file.
    struct FileIdentity {
        dev_t device;
        ino_t inode;
    };
    SharedMemoryBridge(std::string path, void* mapping, uint64_t bytes, UniqueFd file,
                       std::optional<FileIdentity> created);

private:
    float* buffer_;
    uint64_t bufferSize_;
    std::string path_;
    uint64_t mappedBytes_;
    // Kept open while mapped, to read the file's length before writing.
    UniqueFd file_;
    std::optional<FileIdentity> created_;
};
using SharedMemoryBridgePtr = std::shared_ptr<SharedMemoryBridge>;
