// The command table of the control socket and the handler of each command.
// A handler takes the request object, reads its members through
// ControlRequest and answers with a reply object; it never writes to the
// socket. Adding a command is one handler function and one row of the table.
// The socket server (ControlSocket) only frames lines and writes replies.
#pragma once

#include "AUHostEngine.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

class ControlCommands {
public:
    using json = nlohmann::json;

    // What the server does once the reply is written.
    enum class AfterReply {
        KeepServing,
        // Close the connection unread and stop the host ("shutdown").
        StopHost,
    };
    struct Reply {
        json body;
        AfterReply after = AfterReply::KeepServing;
        // Held by the server until the reply has been written.
        std::shared_ptr<void> heldUntilWritten = nullptr;
    };

    explicit ControlCommands(AUHostEnginePtr engine);

    const AUHostEnginePtr& engine() const { return engine_; }

    // One request line (without its line feed) in, its reply out.
    Reply replyToLine(std::string_view line);
    // Routes one parsed request to its handler. Every outcome is a reply.
    Reply handleRequest(const json& request);

    static json okReply();
    static json errorReply(std::string message);

    // The "get_parameters" reply to a parameter state: "status" "ok", the
    // identity, "parameters" by decimal address and, when there is one, the blob.
    static json parameterStateReply(const AUHostParameterState& state);
    // A parameter value as JSON: the shortest number that reads back as the
    // same 32-bit float (0.1 rather than 0.10000000149011612); null for NaN
    // and the infinities, which JSON numbers cannot write.
    static json parameterValue(AUValue value);

    // --- Handlers, in the order the table matches them ------------------------
    json handleListPlugins(const json& request);
    json handleLoad(const json& request);
    json handleRender(const json& request);
    json handleMidi(const json& request);
    json handleStartStream(const json& request);
    json handleScheduleMidi(const json& request);
    json handleRenderStream(const json& request);
    json handleStopStream(const json& request);
    json handleGetParameters(const json& request);
    json handleWindowServer(const json& request);
    json handleShowUI(const json& request);
    json handleHideUI(const json& request);
    json handleApplyPreset(const json& request);
    json handleUnload(const json& request);
    json handleShutdown(const json& request);

    struct Command {
        const char* name;
        json (ControlCommands::*handler)(const json& request);
        AfterReply after;
    };
    // Every command, in the order requests are matched against them.
    static std::span<const Command> commands();

private:
    // The "show_ui" requests being served, counted until their replies have
    // been written: "shutdown" closes every editor and waits for the shows it
    // released to have answered before the host stops.
    class ShowsInProgress : public std::enable_shared_from_this<ShowsInProgress> {
    public:
        // Counts one show until the returned token goes.
        std::shared_ptr<void> enter();
        void waitUntilNone();

    private:
        std::mutex mutex_;
        std::condition_variable none_;
        size_t count_ = 0;
    };

    json dispatch(const std::string& name, const json& request, AfterReply* after);

    AUHostEnginePtr engine_;
    std::shared_ptr<ShowsInProgress> shows_ = std::make_shared<ShowsInProgress>();
};
