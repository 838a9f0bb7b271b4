#include "ControlSocket.h"

#include "ControlRequest.h"
#include "HostLog.h"

#include <Platform/AppKit.h>
#include <Platform/Foundation.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <utility>
#include <vector>

namespace {

std::string systemErrorText(int error) {
    char buffer[256];
    // GNU strerror_r: returns the text, which may or may not live in buffer.
    return strerror_r(error, buffer, sizeof buffer);
}

}  // namespace

ControlSocket::ControlSocket(std::string path, AUHostEnginePtr engine)
    : path_(std::move(path)), commands_(engine), limits_(engine->limits()) {}

ControlSocket::~ControlSocket() { stopListening(); }

// ---------------------------------------------------------------------------
// Socket life cycle

bool ControlSocket::startListening() {
    sockaddr_un address{};
    boundPath_ = path_.substr(0, sizeof(address.sun_path) - 1);
    // A socket file left behind by a host that was killed is replaced here.
    ::unlink(boundPath_.c_str());

    if (!createSocket()) return false;
    if (!bindSocket()) {
        server_.reset();
        return false;
    }
    rememberSocketFile();
    if (!listenOnSocket()) {
        server_.reset();
        return false;
    }

    wakeFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wakeFd_) {
        hostLog("[ControlSocket] eventfd() failed: %s", systemErrorText(errno).c_str());
        removeSocketFile();
        server_.reset();
        return false;
    }
    acceptThread_ = std::jthread([this](std::stop_token stop) { runAcceptLoop(stop); });
    return true;
}

bool ControlSocket::createSocket() {
    // Non-blocking, so that a connection that vanished between the readiness
    // report and accept() never blocks the accept loop.
    server_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!server_) {
        hostLog("[ControlSocket] socket() failed: %s", systemErrorText(errno).c_str());
        return false;
    }
    return true;
}

bool ControlSocket::bindSocket() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, boundPath_.data(), boundPath_.size());

    int result = -1;
    if (boundPath_.empty()) {
        // An empty path would name an abstract address on Linux; a socket
        // without a file is not what a caller naming a path asked for.
        errno = ENOENT;
    } else {
        // Anyone who can connect can load plugins and have files written
        // wherever this process may write: only the owner may connect.
        mode_t previousMask = ::umask(0177);
        ::umask(previousMask | 0177);
        result = ::bind(server_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
        int bindError = errno;
        ::umask(previousMask);
        errno = bindError;
    }
    if (result != 0) {
        hostLog("[ControlSocket] bind() failed: %s", systemErrorText(errno).c_str());
        return false;
    }
    return true;
}

bool ControlSocket::listenOnSocket() {
    if (::listen(server_.get(), kListenBacklog) != 0) {
        hostLog("[ControlSocket] listen() failed: %s", systemErrorText(errno).c_str());
        removeSocketFile();
        return false;
    }
    return true;
}

void ControlSocket::rememberSocketFile() {
    struct stat info {};
    if (::stat(boundPath_.c_str(), &info) == 0) socketFile_ = std::make_pair(info.st_dev, info.st_ino);
}

void ControlSocket::removeSocketFile() {
    if (!socketFile_) return;
    struct stat info {};
    // Another host started on the same path since owns the file there now.
    if (::lstat(boundPath_.c_str(), &info) == 0 && info.st_dev == socketFile_->first &&
        info.st_ino == socketFile_->second)
        ::unlink(boundPath_.c_str());
    socketFile_.reset();
}

void ControlSocket::stopListening() {
    if (acceptThread_.joinable()) {
        acceptThread_.request_stop();
        uint64_t one = 1;
        if (wakeFd_) (void)!::write(wakeFd_.get(), &one, sizeof one);
        if (acceptThread_.get_id() == std::this_thread::get_id())
            acceptThread_.detach();
        else
            acceptThread_.join();
    }
    wakeFd_.reset();
    server_.reset();
    removeSocketFile();
}

// ---------------------------------------------------------------------------
// Accepting

void ControlSocket::runAcceptLoop(std::stop_token stop) {
    while (!stop.stop_requested()) {
        std::array<pollfd, 2> watched{{{server_.get(), POLLIN, 0}, {wakeFd_.get(), POLLIN, 0}}};
        int ready = ::poll(watched.data(), watched.size(), -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            hostLog("[ControlSocket] poll() failed: %s", systemErrorText(errno).c_str());
            waitBeforeNextAccept();
            continue;
        }
        if (stop.stop_requested()) break;
        if (watched[0].revents & (POLLIN | POLLERR | POLLHUP)) acceptConnection();
    }
}

void ControlSocket::waitBeforeNextAccept() {
    // A failing accept (for instance out of descriptors) stays ready; pausing
    // keeps the loop from spinning and flooding the log until it clears. A
    // stop request ends the pause at once.
    pollfd wake{wakeFd_.get(), POLLIN, 0};
    ::poll(&wake, 1, 100);
}

void ControlSocket::acceptConnection() {
    int fd = ::accept4(server_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        // Nothing was waiting any more: not a failure.
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return;
        hostLog("[ControlSocket] accept() failed: %s", systemErrorText(error).c_str());
        waitBeforeNextAccept();
        return;
    }
    if (connections_.load() >= limits_.maxConnections) {
        refuseConnection(fd);
        return;
    }
    hostLog("[ControlSocket] Client connected (fd=%d)", fd);
    ++connections_;
    try {
        // Each connection keeps the server alive while it is served; it ends
        // with its peer or with the process, never with stopListening.
        std::thread([self = shared_from_this(), fd] { self->handleClient(fd); }).detach();
    } catch (const std::exception& e) {
        hostLog("[ControlSocket] Could not serve connection (fd=%d): %s", fd, e.what());
        --connections_;
        ::close(fd);
    }
}

void ControlSocket::refuseConnection(int fd) {
    UniqueFd connection(fd);
    hostLog("[ControlSocket] Refused connection (fd=%d): %zu connections are being served", fd, limits_.maxConnections);
    // The peer learns why before the connection closes; a peer that does not
    // read never holds up the accept thread (the line fits the socket's buffer).
    try {
        auto text = ControlRequest::serializeReply(ControlCommands::errorReply(
            "Too many connections: at most " + std::to_string(limits_.maxConnections) + " are served at a time"));
        if (!text) return;
        text->push_back('\n');
        (void)!::send(fd, text->data(), text->size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } catch (const std::bad_alloc&) {
        // Closed without a word: the accept thread must go on.
    }
}

// ---------------------------------------------------------------------------
// Serving a connection

namespace {

// One served connection: its descriptor and its place among the connections
// being served, both given up together when it ends (before the end is
// logged, so that whoever sees the line can connect again).
class ServedConnection {
public:
    ServedConnection(int fd, std::atomic<size_t>& served) : fd_(fd), served_(&served) {}
    ~ServedConnection() { end(); }
    ServedConnection(const ServedConnection&) = delete;
    ServedConnection& operator=(const ServedConnection&) = delete;
    int fd() const { return fd_.get(); }
    void end() {
        fd_.reset();
        if (served_) --*std::exchange(served_, nullptr);
    }

private:
    UniqueFd fd_;
    std::atomic<size_t>* served_;
};

}  // namespace

void ControlSocket::handleClient(int fd) {
    ServedConnection connection(fd, connections_);
    // On the connection thread's own stack: serving a connection needs no
    // memory before its first request.
    char chunk[kReadChunkSize];
    // The start of the line being read when it began in an earlier chunk.
    std::string pending;
    // Bytes of the line being read so far.
    size_t lineBytes = 0;
    // The line being read could not be kept for want of memory: its bytes are
    // dropped up to its line feed, and it is answered "Out of memory".
    bool dropping = false;

    const auto closeConnection = [&] {
        connection.end();
        hostLog("[ControlSocket] Client disconnected");
    };
    for (;;) {
        const ssize_t count = ::read(fd, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        std::string_view input(chunk, static_cast<size_t>(count));
        while (!input.empty()) {
            const size_t lineFeed = input.find('\n');
            const std::string_view piece = input.substr(0, lineFeed);
            lineBytes += piece.size();
            // A line that is already too long is refused without waiting for
            // its end: its bytes would otherwise pile up without limit.
            if (lineBytes > limits_.maxRequestLineBytes) {
                refuseLongLine(fd);
                return closeConnection();
            }
            const bool complete = lineFeed != std::string_view::npos;
            // A line that lies whole in this chunk is served from the chunk.
            if (!dropping && (!complete || !pending.empty())) dropping = !keepPiece(pending, piece);
            if (!complete) break;
            input.remove_prefix(lineFeed + 1);

            bool stop = false;
            if (dropping)
                sendOutOfMemory(fd);
            else
                stop = serveLine(pending.empty() ? piece : std::string_view(pending), fd);
            forgetLine(pending);
            lineBytes = 0;
            dropping = false;
            if (stop) {
                // Whatever else this connection sent is dropped unanswered.
                connection.end();
                handOverShutdownToMainLoop();
                return;
            }
        }
    }
    // Bytes after the last line feed are never handled.
    closeConnection();
}

bool ControlSocket::keepPiece(std::string& pending, std::string_view piece) {
    try {
        pending.append(piece);
        return true;
    } catch (const std::bad_alloc&) {
        forgetLine(pending);
        return false;
    }
}

void ControlSocket::forgetLine(std::string& pending) {
    // A long line's memory goes back at once; a short one's is kept for the next.
    if (pending.capacity() > kReadChunkSize)
        std::string().swap(pending);
    else
        pending.clear();
}

void ControlSocket::refuseLongLine(int fd) {
    hostLog("[ControlSocket] Request line longer than %zu bytes (fd=%d); closing the connection",
          limits_.maxRequestLineBytes, fd);
    try {
        sendResponse(ControlCommands::errorReply("Request line too long: at most " +
                                                 std::to_string(limits_.maxRequestLineBytes) + " bytes"),
                     fd);
    } catch (const std::bad_alloc&) {
        sendOutOfMemory(fd);
    }
}

bool ControlSocket::serveLine(std::string_view line, int fd) {
    try {
        const ControlCommands::Reply reply = commands_.replyToLine(line);
        sendResponse(reply.body, fd);
        return reply.after == ControlCommands::AfterReply::StopHost;
    } catch (const std::bad_alloc&) {
        // Reading, parsing or answering the request took more memory than
        // there is: that request fails, the connection goes on.
        sendOutOfMemory(fd);
        return false;
    }
}

void ControlSocket::handOverShutdownToMainLoop() {
    dispatchAsyncMain([] {
        auto& application = NSApplication::sharedApplication();
        application.stop();
        // Wakes the loop so that the stop takes effect at once.
        application.postApplicationDefinedEvent(0, 0, 0, true);
    });
}

void ControlSocket::sendResponse(const json& response, int fd) {
    std::optional<std::string> text;
    try {
        text = ControlRequest::serializeReply(response);
        if (!text) return;
        text->push_back('\n');
    } catch (const std::bad_alloc&) {
        sendOutOfMemory(fd);
        return;
    }
    sendBytes(*text, fd);
}

void ControlSocket::sendOutOfMemory(int fd) { sendBytes(ControlRequest::outOfMemoryReplyLine(), fd); }

void ControlSocket::sendBytes(std::string_view bytes, int fd) {
    const char* next = bytes.data();
    size_t remaining = bytes.size();
    while (remaining > 0) {
        // MSG_NOSIGNAL: a peer that has gone makes the write fail, it never
        // raises SIGPIPE.
        ssize_t written = ::send(fd, next, remaining, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        next += written;
        remaining -= static_cast<size_t>(written);
    }
}
