// The control socket server: a Unix-domain stream socket on which clients send
// one JSON request per line and get one compact JSON reply line back.
// Connections are accepted on a thread of their own and each connection is
// served on its own thread, strictly in request order. The server frames
// lines, enforces the limits on lines and connections and writes replies;
// what a request means is up to ControlCommands.
#pragma once

#include "AUHostLimits.h"
#include "ControlCommands.h"
#include "UniqueFd.h"

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

class ControlSocket : public std::enable_shared_from_this<ControlSocket> {
public:
    using json = nlohmann::json;

    // Bytes read from a connection per read call.
    static constexpr size_t kReadChunkSize = 65535;
    static constexpr int kListenBacklog = 5;

    // Opens nothing; startListening does. Lines and connections are bounded
    // by the engine's limits.
    ControlSocket(std::string path, AUHostEnginePtr engine);
    ~ControlSocket();
    ControlSocket(const ControlSocket&) = delete;
    ControlSocket& operator=(const ControlSocket&) = delete;

    // Binds and listens at the path (replacing whatever is there) and starts
    // accepting. Logs the failing step and returns false when it cannot.
    bool startListening();
    // Stops accepting and removes the socket file. Connections being served go on.
    void stopListening();

    const std::string& path() const { return path_; }
    const AUHostEnginePtr& engine() const { return commands_.engine(); }
    int serverFd() const { return server_.get(); }

    // Accepts one waiting connection and starts serving it, or refuses it
    // with an error reply when the most connections are already served.
    void acceptConnection();
    // Serves one connection until it ends; takes over (and closes) the descriptor.
    void handleClient(int fd);
    // Writes one reply line; a reply that cannot be written is dropped, one
    // that memory runs out for is written as "Out of memory".
    static void sendResponse(const json& response, int fd);

private:
    bool createSocket();
    bool bindSocket();
    bool listenOnSocket();
    void rememberSocketFile();
    void removeSocketFile();
    void runAcceptLoop(std::stop_token stop);
    void waitBeforeNextAccept();
    void refuseConnection(int fd);
    // Handles one complete request line; true when the host is to stop. Any
    // allocation that fails on the way answers "Out of memory".
    bool serveLine(std::string_view line, int fd);
    void refuseLongLine(int fd);
    // Adds a piece of the line being read; false (and nothing kept) when
    // there is no memory for it.
    static bool keepPiece(std::string& pending, std::string_view piece);
    static void forgetLine(std::string& pending);
    static void sendOutOfMemory(int fd);
    static void sendBytes(std::string_view bytes, int fd);
    static void handOverShutdownToMainLoop();

    std::string path_;
    // The path as it fits the socket address (cut to its size less one byte).
    std::string boundPath_;
    ControlCommands commands_;
    const AUHostLimits limits_;
    UniqueFd server_;
    // Wakes the accept loop when listening stops.
    UniqueFd wakeFd_;
    std::jthread acceptThread_;
    // Connections being served.
    std::atomic<size_t> connections_{0};
    // Identity of the socket file this server created, so that stopping never
    // removes a file that another host has bound at the same path since.
    std::optional<std::pair<dev_t, ino_t>> socketFile_;
};
using ControlSocketPtr = std::shared_ptr<ControlSocket>;
