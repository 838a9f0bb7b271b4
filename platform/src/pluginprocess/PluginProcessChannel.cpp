/*
 * Sends and receives property-list dictionaries over a stream socket, each written in binary form
 * behind a 4-byte little-endian length. writeAll and readAll loop over nonblocking calls and call
 * waitFor before each one. waitFor polls the socket and an optional watched descriptor until a
 * deadline, so a short transfer just waits and goes on. One descriptor can travel with the first
 * bytes sent and is taken from the ancillary data on receipt.
 */
#include "PluginProcessChannel.h"

#include <Platform/NSPropertyListSerialization.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace {

// Gives poll's timeout. No deadline gives -1, which waits without limit. A past deadline gives 0.
// A remaining 0.2 ms rounds up to 1, so poll does not return at once and spin.
int millisecondsUntil(const std::optional<PluginProcessChannel::Deadline>& deadline) {
    if (!deadline) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    return int(std::clamp<long long>(left.count(), 0, INT_MAX));
}

}  // namespace

PluginProcessChannel::Ready PluginProcessChannel::waitFor(short events, const std::optional<Deadline>& deadline,
                                                          int watch) {
    for (;;) {
        pollfd fds[2] = {{socket_, events, 0}, {watch, POLLIN, 0}};
        const int timeout = millisecondsUntil(deadline);
        const int ready = ::poll(fds, watch >= 0 ? 2 : 1, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return Ready::PeerGone;
        }
        if (ready == 0) {
            // A return with time still left waits again; only a zero timeout or a passed deadline
            // counts as timed out.
            if (timeout == 0 || (deadline && std::chrono::steady_clock::now() >= *deadline)) return Ready::TimedOut;
            continue;
        }
        // Whatever the process managed to send before it ended is not read:
        // its end decides the outcome.
        if (watch >= 0 && fds[1].revents) return Ready::PeerGone;
        if (fds[0].revents & events) return Ready::Yes;
        // A hang-up or error without the awaited event means the peer is gone. A hang-up that
        // still has data readable reports Yes, so that data can be read first.
        if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return Ready::PeerGone;
    }
}

PluginProcessChannel::Outcome PluginProcessChannel::writeAll(const uint8_t* bytes, size_t size,
                                                             const std::optional<Deadline>& deadline, int watch,
                                                             int passFd) {
    size_t done = 0;
    while (done < size) {
        switch (waitFor(POLLOUT, deadline, watch)) {
        case Ready::Yes: break;
        case Ready::PeerGone: return Outcome::PeerGone;
        case Ready::TimedOut: return Outcome::TimedOut;
        }
        iovec part{const_cast<uint8_t*>(bytes + done), size - done};
        msghdr header{};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        // The descriptor goes only with the first chunk. An EAGAIN leaves done at 0, so the
        // descriptor is tried again and is still sent once.
        if (passFd >= 0 && done == 0) {
            std::memset(control, 0, sizeof control);
            header.msg_control = control;
            header.msg_controllen = sizeof control;
            cmsghdr* message = CMSG_FIRSTHDR(&header);
            message->cmsg_level = SOL_SOCKET;
            message->cmsg_type = SCM_RIGHTS;
            message->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(message), &passFd, sizeof(int));
        }
        // MSG_NOSIGNAL turns a closed peer into an error rather than SIGPIPE. MSG_DONTWAIT keeps
        // the call from blocking, because waitFor does all the waiting under the deadline.
        const ssize_t sent = ::sendmsg(socket_, &header, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return Outcome::PeerGone;
        }
        done += size_t(sent);
    }
    return Outcome::Done;
}

PluginProcessChannel::Outcome PluginProcessChannel::readAll(uint8_t* bytes, size_t size,
                                                            const std::optional<Deadline>& deadline, int watch,
                                                            int* receivedFd) {
    size_t done = 0;
    while (done < size) {
        switch (waitFor(POLLIN, deadline, watch)) {
        case Ready::Yes: break;
        case Ready::PeerGone: return Outcome::PeerGone;
        case Ready::TimedOut: return Outcome::TimedOut;
        }
        iovec part{bytes + done, size - done};
        msghdr header{};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        // Room for four descriptors; every one past the first kept is closed below.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        const ssize_t got = ::recvmsg(socket_, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return Outcome::PeerGone;
        }
        // Zero bytes means the peer closed its end.
        if (got == 0) return Outcome::PeerGone;
        for (cmsghdr* message = CMSG_FIRSTHDR(&header); message; message = CMSG_NXTHDR(&header, message)) {
            if (message->cmsg_level != SOL_SOCKET || message->cmsg_type != SCM_RIGHTS) continue;
            // cmsg_len includes the header, so subtracting CMSG_LEN(0) leaves the descriptor
            // bytes: 8 of them are two descriptors.
            const size_t count = (message->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(message) + i * sizeof(int), sizeof fd);
                // Keeps a descriptor only while *receivedFd is still negative, so the caller sets
                // it to -1 first. receive passes the same pointer for the header and the payload,
                // so one descriptor that comes with either part is kept.
                if (receivedFd && *receivedFd < 0)
                    *receivedFd = fd;
                else
                    ::close(fd);
            }
        }
        done += size_t(got);
    }
    return Outcome::Done;
}

PluginProcessChannel::Outcome PluginProcessChannel::send(const PropertyList::Dictionary& message,
                                                         const std::optional<Deadline>& deadline, int watch,
                                                         int passFd) {
    NSErrorPtr error;
    auto data = NSPropertyListSerialization::dataWithPropertyList(PropertyList(message),
                                                                  NSPropertyListBinaryFormat_v1_0, 0, &error);
    // A failed serialization or a payload over 192 MiB returns Malformed before any byte is
    // written.
    if (!data || data->size() > kMaxMessageBytes) return Outcome::Malformed;
    const uint32_t size = uint32_t(data->size());
    std::vector<uint8_t> frame(4 + data->size());
    // Byte i holds bits 8i to 8i+7, so a 300-byte payload gives 2C 01 00 00.
    for (int i = 0; i < 4; ++i) frame[size_t(i)] = uint8_t(size >> (8 * i));
    std::memcpy(frame.data() + 4, data->data(), data->size());
    return writeAll(frame.data(), frame.size(), deadline, watch, passFd);
}

PluginProcessChannel::Outcome PluginProcessChannel::receive(PropertyList::Dictionary* message,
                                                            const std::optional<Deadline>& deadline, int watch,
                                                            int* receivedFd) {
    uint8_t header[4];
    if (Outcome outcome = readAll(header, sizeof header, deadline, watch, receivedFd); outcome != Outcome::Done)
        return outcome;
    const uint32_t size = uint32_t(header[0]) | uint32_t(header[1]) << 8 | uint32_t(header[2]) << 16 |
                          uint32_t(header[3]) << 24;
    // The length is checked before the buffer is allocated, so a bad header cannot make it
    // allocate more than 192 MiB.
    if (size > kMaxMessageBytes) return Outcome::Malformed;
    std::vector<uint8_t> payload(size);
    if (Outcome outcome = readAll(payload.data(), payload.size(), deadline, watch, receivedFd);
        outcome != Outcome::Done)
        return outcome;
    NSErrorPtr error;
    auto plist = NSPropertyListSerialization::propertyListWithData(payload, NSPropertyListImmutable, nullptr, &error);
    // A property list that is not a dictionary is Malformed as well. `message` is written only on
    // success.
    if (!plist || !plist->dictionary()) return Outcome::Malformed;
    if (message) *message = *plist->dictionary();
    return Outcome::Done;
}

namespace pluginprocessmessage {

const PropertyList* member(const PropertyList::Dictionary& message, const char* key) {
    const auto found = message.find(key);
    return found == message.end() ? nullptr : &found->second;
}

std::optional<std::string> text(const PropertyList::Dictionary& message, const char* key) {
    const PropertyList* value = member(message, key);
    if (!value || !value->string()) return std::nullopt;
    return *value->string();
}

std::optional<double> number(const PropertyList::Dictionary& message, const char* key) {
    const PropertyList* value = member(message, key);
    return value ? value->number() : std::nullopt;
}

bool flag(const PropertyList::Dictionary& message, const char* key) {
    const PropertyList* value = member(message, key);
    // A missing key reads as false, as does a value whose boolean() gives nothing.
    return value && value->boolean() && *value->boolean();
}

}  // namespace pluginprocessmessage
