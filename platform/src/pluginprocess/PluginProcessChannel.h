// The control channel between a host and one plugin process: a stream
// socket carrying messages, each a property-list dictionary written in the
// binary format behind its length (4 bytes, little-endian). A message may
// carry one file descriptor (the shared block).
//
// The host side waits with a deadline and watches a second descriptor (the
// process's pidfd) while it waits, so that a process that ends is noticed at
// once; the process side waits without limit.
#pragma once

#include <Platform/PropertyList.h>

#include <chrono>
#include <cstdint>
#include <optional>

class PluginProcessChannel {
public:
    using Deadline = std::chrono::steady_clock::time_point;
    enum class Outcome {
        Done,
        PeerGone,   // the other end closed, or the watched descriptor became readable
        TimedOut,
        Malformed,  // not a message of this protocol (or one too large)
    };
    // The largest message either side accepts: room for any state a request
    // line of the host can carry, with its files.
    static constexpr uint32_t kMaxMessageBytes = 192u << 20;

    // The channel does not own the socket.
    explicit PluginProcessChannel(int socket) : socket_(socket) {}

    // `deadline` and `watch` (-1: none) as described above; `passFd` (-1:
    // none) travels with the message.
    Outcome send(const PropertyList::Dictionary& message, const std::optional<Deadline>& deadline = std::nullopt,
                 int watch = -1, int passFd = -1);
    // A received descriptor is stored through `receivedFd` (owned by the
    // caller) when it is not null, else closed.
    Outcome receive(PropertyList::Dictionary* message, const std::optional<Deadline>& deadline = std::nullopt,
                    int watch = -1, int* receivedFd = nullptr);

private:
    enum class Ready { Yes, PeerGone, TimedOut };
    Ready waitFor(short events, const std::optional<Deadline>& deadline, int watch);
    Outcome writeAll(const uint8_t* bytes, size_t size, const std::optional<Deadline>& deadline, int watch,
                     int passFd);
    Outcome readAll(uint8_t* bytes, size_t size, const std::optional<Deadline>& deadline, int watch,
                    int* receivedFd);

    int socket_;
};

// Reading the members of a message.
namespace pluginprocessmessage {
const PropertyList* member(const PropertyList::Dictionary& message, const char* key);
std::optional<std::string> text(const PropertyList::Dictionary& message, const char* key);
std::optional<double> number(const PropertyList::Dictionary& message, const char* key);
bool flag(const PropertyList::Dictionary& message, const char* key);
}  // namespace pluginprocessmessage
