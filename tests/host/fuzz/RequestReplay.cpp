#include "RequestReplay.h"

#include "ControlRequest.h"

#include <cstdlib>
#include <filesystem>
#include <functional>

AUHostLimits RequestReplay::lowLimits() {
    AUHostLimits limits;
    limits.maxRenderFrames = 22050 + 44100;  // one second of note at most
    limits.maxRingFrames = 16384;
    limits.maxWaitingMidiEvents = 64;
    return limits;
}

void RequestReplay::installTestUnits() {
    ::setenv("AU_COMPONENT_PATH", SORVANE_TEST_UNITS_DIR, 1);
    // The test units record nothing.
    ::unsetenv("SORVANE_TEST_UNIT_LOG");
    // No display: a "show_ui" that opened a window would wait for a person
    // to close it (and for a main loop the replay does not run).
    ::unsetenv("DISPLAY");
}

RequestReplay::RequestReplay()
    : engine_(std::make_shared<AUHostEngine>(lowLimits())), commands_(std::make_unique<ControlCommands>(engine_)) {}

RequestReplay::~RequestReplay() {
    engine_->stopStream(std::nullopt);
    engine_->unloadAll();
}

// Every "output" and "ring_path" becomes one of four files of the scratch
// directory (chosen by the original text); a NUL in the original stays, so
// that its refusal is still reached.
std::string RequestReplay::confinePaths(std::string_view line) const {
    auto request = ControlRequest::parseLine(line);
    if (!request || !request->is_object()) return std::string(line);
    bool changed = false;
    for (const char* member : {"output", "ring_path"}) {
        const std::string* path = ControlRequest::stringMember(*request, member);
        if (!path) continue;
        std::string confined = scratch_ + "/f" + std::to_string(std::hash<std::string>{}(*path) % 4);
        if (path->find('\0') != std::string::npos) confined += std::string("\0x", 2);
        (*request)[member] = confined;
        changed = true;
    }
    return changed ? request->dump() : std::string(line);
}

void RequestReplay::clearScratch() const {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(scratch_, ignored))
        std::filesystem::remove_all(entry.path(), ignored);
}

std::vector<std::string> RequestReplay::replay(std::string_view input) {
    std::vector<std::string> problems;
    while (!input.empty()) {
        const size_t lineFeed = input.find('\n');
        const std::string_view line = input.substr(0, lineFeed);
        input = lineFeed == std::string_view::npos ? std::string_view() : input.substr(lineFeed + 1);

        const ControlCommands::Reply reply = commands_->replyToLine(confinePaths(line));
        const auto& body = reply.body;
        auto status = body.find("status");
        if (!body.is_object() || status == body.end() || !status->is_string() ||
            (*status != "ok" && *status != "error"))
            problems.push_back("reply without a status: " + body.dump());
        else if (*status == "error" && !ControlRequest::stringMember(body, "message"))
            problems.push_back("error reply without a message: " + body.dump());
        if (!ControlRequest::serializeReply(body)) problems.push_back("reply cannot be written");
        if (reply.after == ControlCommands::AfterReply::StopHost) break;
    }
    engine_->stopStream(std::nullopt);
    engine_->unloadAll();
    clearScratch();
    return problems;
}
