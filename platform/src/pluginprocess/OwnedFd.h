// Owns one file descriptor and closes it when it goes.
#pragma once

#include <unistd.h>

#include <utility>

class OwnedFd {
public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}
    ~OwnedFd() { reset(); }
    // Moving leaves the source holding -1, so the descriptor is closed by only one of the two
    // objects.
    OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    // Gives up ownership: this object then holds -1, and the caller is responsible for closing the
    // returned descriptor.
    int release() { return std::exchange(fd_, -1); }
    // Closes any held descriptor (a negative value means none) before storing fd; the default
    // leaves this object empty.
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};
