/*
 * Turns one JSON request line into a reply: the line is parsed, its envelope checked, and its
 * "cmd" name looked up in a fixed table whose handler reads and checks the members, then calls the
 * engine or the shared editor presenter and builds an "ok" or "error" body. Each show_ui request
 * holds a token from the ShowsInProgress counter for as long as its reply keeps it, and shutdown
 * waits for that counter to reach zero after closing every editor and unloading every plugin. Any
 * exception a handler throws becomes an error reply for that request alone, and the table entry
 * tells the server whether to keep serving after the reply.
 */
#include "ControlCommands.h"

#include "AUPluginEnumerator.h"
#include "AUUIPresenter.h"
#include "ControlRequest.h"
#include "HostLog.h"

#include <Platform/AppKit.h>

#include <array>
#include <charconv>
#include <cmath>
#include <exception>
#include <initializer_list>
#include <optional>
#include <new>
#include <semaphore>
#include <system_error>

namespace {

using json = nlohmann::json;
using Self = ControlCommands;

// Requests are matched against the names in this order.
constexpr std::array<Self::Command, 15> kCommands{{
    {"list_plugins", &Self::handleListPlugins, Self::AfterReply::KeepServing},
    {"load", &Self::handleLoad, Self::AfterReply::KeepServing},
    {"render", &Self::handleRender, Self::AfterReply::KeepServing},
    {"midi", &Self::handleMidi, Self::AfterReply::KeepServing},
    {"start_stream", &Self::handleStartStream, Self::AfterReply::KeepServing},
    {"schedule_midi", &Self::handleScheduleMidi, Self::AfterReply::KeepServing},
    {"render_stream", &Self::handleRenderStream, Self::AfterReply::KeepServing},
    {"stop_stream", &Self::handleStopStream, Self::AfterReply::KeepServing},
    {"get_parameters", &Self::handleGetParameters, Self::AfterReply::KeepServing},
    {"window_server", &Self::handleWindowServer, Self::AfterReply::KeepServing},
    {"show_ui", &Self::handleShowUI, Self::AfterReply::KeepServing},
    {"hide_ui", &Self::handleHideUI, Self::AfterReply::KeepServing},
    {"apply_preset", &Self::handleApplyPreset, Self::AfterReply::KeepServing},
    {"unload", &Self::handleUnload, Self::AfterReply::KeepServing},
    {"shutdown", &Self::handleShutdown, Self::AfterReply::StopHost},
}};

// The first of the named members that is no MIDI data byte, as its refusal.
std::optional<std::string> midiDataRefusal(const json& request, std::initializer_list<const char*> names) {
    // The names are checked in the order given, so with {"note", "velocity"} a bad note is
    // reported even when velocity is bad too, and velocity is looked at only once note has passed.
    for (const char* name : names)
        if (auto refusal = ControlRequest::dataByteRefusal(request, name)) return refusal;
    return std::nullopt;
}

// The error's description, or the command's fallback text when it has none.
std::string descriptionOr(const NSErrorPtr& error, const char* fallback) {
    // A null error and an error whose description is empty are treated alike, and both give the
    // fallback text.
    return error && !error->localizedDescription.empty() ? error->localizedDescription : fallback;
}

// An "ok" reply of work that ended before it was done says so beside its
// other members; a complete one stays as it is.
json withPartialWork(json reply, const AUHostResult& result) {
    // A completed result returns the reply untouched; otherwise "completed": false and a reason
    // are added beside the members already there, so the reply still carries "ok" and the partial
    // counts.
    if (result.isCompleted()) return reply;
    reply["completed"] = false;
    reply["reason"] = descriptionOr(result.error(), "Stopped before it was done");
    return reply;
}

}  // namespace

// Exposes the same table, in the same order, that dispatch searches.
std::span<const ControlCommands::Command> ControlCommands::commands() { return kCommands; }

ControlCommands::ControlCommands(AUHostEnginePtr engine) : engine_(std::move(engine)) {}

json ControlCommands::okReply() { return {{"status", "ok"}}; }

json ControlCommands::errorReply(std::string message) {
    return {{"status", "error"}, {"message", std::move(message)}};
}

// ---------------------------------------------------------------------------
// Dispatching

ControlCommands::Reply ControlCommands::replyToLine(std::string_view line) {
    // A line that does not parse gets "Invalid JSON" without reaching the envelope check or any
    // handler.
    auto request = ControlRequest::parseLine(line);
    if (!request) return {errorReply("Invalid JSON")};
    return handleRequest(*request);
}

ControlCommands::Reply ControlCommands::handleRequest(const json& request) {
    // The envelope check comes first, so "cmd" is read only from a request it has accepted.
    if (auto refusal = ControlRequest::envelopeRefusal(request)) return {errorReply(*refusal)};
    const std::string& name = request["cmd"].get_ref<const std::string&>();
    Reply reply;
    // The token is taken before the handler runs, and its deleter lowers the count only when the
    // last copy is dropped. Shutdown's waitUntilNone therefore also waits for show_ui replies that
    // still hold their tokens.
    if (name == "show_ui") reply.heldUntilWritten = shows_->enter();
    // A handler that runs out of memory, or trips over a value it did not
    // expect, fails its request, never the connection or the host.
    try {
        // dispatch sets reply.after only when a handler returns normally, which is why both catch
        // branches set it to KeepServing themselves.
        reply.body = dispatch(name, request, &reply.after);
    } catch (const std::bad_alloc&) {
        reply.body = errorReply("Out of memory");
        reply.after = AfterReply::KeepServing;
    } catch (const std::exception& e) {
        reply.body = errorReply(std::string("Internal error: ") + e.what());
        reply.after = AfterReply::KeepServing;
    }
    return reply;
}

json ControlCommands::dispatch(const std::string& name, const json& request, AfterReply* after) {
    // A linear search in table order, where the first entry whose name matches wins. A name that
    // matches none leaves *after as it was.
    for (const Command& command : kCommands) {
        if (name != command.name) continue;
        // Calls the member handler through its pointer on this object, so every handler shares
        // engine_ and shows_.
        json body = (this->*command.handler)(request);
        *after = command.after;
        return body;
    }
    return errorReply("Unknown command: " + name);
}

// ---------------------------------------------------------------------------
// Process

json ControlCommands::handleShutdown(const json&) {
    // Every editor is closed and every plugin unloaded before the reply; the
    // shows that the closing released have answered by then. The server then
    // closes the connection and stops the host.
    AUUIPresenter::sharedPresenter().endPresenting();
    // The order matters. endPresenting closes every window and refuses new ones, which releases
    // every waiting show_ui, before the plugins those windows belong to are unloaded.
    engine_->unloadAll();
    // Blocks until each show_ui token has been dropped, so the shutdown reply follows the replies
    // of the shows that the closing released.
    shows_->waitUntilNone();
    return okReply();
}

// The count is raised under the mutex before the token exists, so a waiter can never see zero
// while a show is being entered.
std::shared_ptr<void> ControlCommands::ShowsInProgress::enter() {
    {
        std::lock_guard lock(mutex_);
        ++count_;
    }
    // An owning null pointer with a deleter: the deleter runs when the last copy goes away, and it
    // captures shared_from_this(), which keeps the counter alive until then and requires it to be
    // owned by a shared_ptr.
    return std::shared_ptr<void>(nullptr, [self = shared_from_this()](void*) {
        std::lock_guard lock(self->mutex_);
        // Waiters are woken only when the count reaches zero, not on each release.
        if (--self->count_ == 0) self->none_.notify_all();
    });
}

void ControlCommands::ShowsInProgress::waitUntilNone() {
    std::unique_lock lock(mutex_);
    // The predicate guards against spurious wakeups, and it returns at once when no show is in
    // progress.
    none_.wait(lock, [this] { return count_ == 0; });
}

// ---------------------------------------------------------------------------
// Catalogue and plugin table

json ControlCommands::handleListPlugins(const json&) {
    // Starting from an empty array means "plugins" is present, as [], even when nothing is listed.
    json plugins = json::array();
    for (const auto& plugin : AUPluginEnumerator::listInstrumentPlugins())
        plugins.push_back(plugin->dictionaryRepresentation());
    return {{"status", "ok"}, {"plugins", std::move(plugins)}};
}

json ControlCommands::handleLoad(const json& request) {
    const std::string* identifier = ControlRequest::stringMember(request, "plugin");
    const std::string* pluginId = ControlRequest::stringMember(request, "id");
    // Presence and type are checked before the NUL test, so a missing member is reported as
    // missing rather than refused.
    if (!identifier || !pluginId) return errorReply("Missing 'plugin' or 'id'");
    if (auto refusal = ControlRequest::nulRefusal(request, {"plugin", "id"})) return errorReply(*refusal);

    // The id is echoed back only when the load succeeded.
    const AUHostResult result = engine_->loadPlugin(*identifier, *pluginId);
    if (!result.ok()) return errorReply(descriptionOr(result.error(), "Unknown error"));
    return {{"status", "ok"}, {"id", *pluginId}};
}

json ControlCommands::handleUnload(const json& request) {
    const std::string* pluginId = ControlRequest::stringMember(request, "id");
    if (!pluginId) return errorReply("Missing 'id'");
    if (auto refusal = ControlRequest::nulRefusal(request, {"id"})) return errorReply(*refusal);
    // No result is read from unloadPlugin, so the reply is "ok" whatever the engine did.
    engine_->unloadPlugin(*pluginId);
    return okReply();
}

// ---------------------------------------------------------------------------
// Offline rendering and live notes

json ControlCommands::handleRender(const json& request) {
    const std::string* pluginId = ControlRequest::stringMember(request, "id");
    const auto note = ControlRequest::byteMember(request, "note");
    const auto velocity = ControlRequest::byteMember(request, "velocity");
    const auto durationMs = ControlRequest::unsignedMember(request, "duration_ms");
    const std::string* output = ControlRequest::stringMember(request, "output");
    // byteMember and unsignedMember yield nothing for an absent or unusable member, so all five
    // must be present and usable before anything else is checked.
    if (!pluginId || !note || !velocity || !durationMs || !output)
        return errorReply("Missing required render parameters");
    if (auto refusal = ControlRequest::nulRefusal(request, {"id", "output"})) return errorReply(*refusal);
    // note and velocity must be MIDI data bytes, with note checked first.
    if (auto refusal = midiDataRefusal(request, {"note", "velocity"})) return errorReply(*refusal);

    const AUHostResult result = engine_->renderNote(*pluginId, *note, *velocity, *durationMs, *output);
    if (!result.ok()) return errorReply(descriptionOr(result.error(), "Render failed"));
    // "frames" is the engine's count, and an unfinished render also gets "completed": false and a
    // reason.
    return withPartialWork({{"status", "ok"}, {"id", *pluginId}, {"output", *output}, {"frames", result.count()}},
                           result);
}

json ControlCommands::handleMidi(const json& request) {
    const std::string* pluginId = ControlRequest::stringMember(request, "id");
    const std::string* type = ControlRequest::stringMember(request, "type");
    const auto note = ControlRequest::byteMember(request, "note");
    if (!pluginId || !type || !note) return errorReply("Missing MIDI parameters");
    if (auto refusal = ControlRequest::nulRefusal(request, {"id"})) return errorReply(*refusal);

    uint8_t status;
    // Status bytes for the first MIDI channel: 0x90 is note on and 0x80 is note off, with the low
    // nibble zero.
    if (*type == "note_on") status = 0x90;
    else if (*type == "note_off") status = 0x80;
    else return errorReply("Unknown MIDI type: " + *type);
    // The type is checked before the data bytes, so an unknown type is reported even when the note
    // is also invalid.
    if (auto refusal = midiDataRefusal(request, {"note", "velocity"})) return errorReply(*refusal);

    // When byteMember yields nothing for velocity, 0 is sent.
    const uint8_t velocity = ControlRequest::byteMember(request, "velocity").value_or(0);
    const AUHostResult result = engine_->sendMIDI(*pluginId, status, *note, velocity);
    if (!result.ok()) return errorReply(descriptionOr(result.error(), "Could not send MIDI"));
    return okReply();
}

// ---------------------------------------------------------------------------
// Ring streaming and scheduled MIDI

json ControlCommands::handleStartStream(const json& request) {
    const std::string* pluginId = ControlRequest::stringMember(request, "id");
    const std::string* ringPath = ControlRequest::stringMember(request, "ring_path");
    const auto frames = ControlRequest::unsignedMember(request, "frames");
    if (!pluginId || !ringPath || !frames) return errorReply("Missing or invalid 'id', 'ring_path', or 'frames'");
    if (auto refusal = ControlRequest::nulRefusal(request, {"id", "ring_path"})) return errorReply(*refusal);

    const AUHostResult result = engine_->startStream(*pluginId, *ringPath, *frames);
    if (!result.ok()) return errorReply(descriptionOr(result.error(), "Could not start stream"));
    return {{"status", "ok"}, {"id", *pluginId}};
}

json ControlCommands::handleScheduleMidi(const json& request) {
    const std::string* pluginId = ControlRequest::stringMember(request, "id");
    auto events = request.find("events");
    // "events" must be an array, and its elements are converted by midiEvents before scheduling.
    if (!pluginId || events == request.end() || !events->is_array()) return errorReply("Missing 'id' or 'events'");
    if (auto refusal = ControlRequest::nulRefusal(request, {"id"})) return errorReply(*refusal);

    const AUHostResult result = engine_->scheduleMidi(ControlRequest::midiEvents(*events), *pluginId);
    if (!result.ok()) return errorReply(descriptionOr(result.error(), "Could not schedule MIDI"));
    // "scheduled" is the count the engine reports, which can be smaller than the number of events
    // sent.
    return {{"status", "ok"}, {"scheduled", result.count()}};
}

json ControlCommands::handleRenderStream(const json& request) {
    const std::string* pluginId = ControlRequest::stringMember(request, "id");
    const auto frames = ControlRequest::unsignedMember(request, "frames");
    if (!pluginId || !frames) return errorReply("Missing 'id' or 'frames'");
    if (auto refusal = ControlRequest::nulRefusal(request, {"id"})) return errorReply(*refusal);

    const AUHostResult result = engine_->renderStream(*pluginId, *frames);
    if (!result.ok()) return errorReply(descriptionOr(result.error(), "Render failed"));
    // Same partial-work handling as handleRender: "frames" is what was rendered before any stop.
    return withPartialWork({{"status", "ok"}, {"id", *pluginId}, {"frames", result.count()}}, result);
}

json ControlCommands::handleStopStream(const json& request) {
    const std::string* pluginId = ControlRequest::stringMember(request, "id");
    if (!pluginId) return errorReply("Missing 'id'");
    if (auto refusal = ControlRequest::nulRefusal(request, {"id"})) return errorReply(*refusal);
    engine_->stopStream(*pluginId);
    return okReply();
}

// ---------------------------------------------------------------------------
// Parameter state and presets

json ControlCommands::parameterValue(AUValue value) {
    // A reply holding a number JSON cannot write would be lost whole, and the
    // client would wait for it for ever: such a value is reported as null.
    if (!std::isfinite(value)) return nullptr;
    // The shortest digits of the float, read as a double, are written back as
    // those digits. Should that double ever round to another float, the
    // float's exact value is written instead.
    char digits[32];
    // to_chars with no precision writes the shortest digits that read back as the same float. For
    // 0.1f that is "0.1", which reads as the double 0.1; float(0.1) equals 0.1f, so the reply
    // carries 0.1 rather than the float's exact 0.10000000149011612.
    const auto written = std::to_chars(digits, digits + sizeof digits, value);
    double shortest = 0;
    if (written.ec == std::errc() &&
        std::from_chars(digits, written.ptr, shortest).ec == std::errc() && float(shortest) == value)
        return shortest;
    // Used when formatting or reading back fails, or when the shortest-digit double would round to
    // another float.
    return double(value);
}

json ControlCommands::parameterStateReply(const AUHostParameterState& state) {
    json parameters = json::object();
    // JSON object keys must be strings, so an address such as 7 becomes the key "7".
    for (const auto& [address, value] : state.parameters) parameters[std::to_string(address)] = parameterValue(value);
    json reply = {{"status", "ok"},
                  {"component_description", state.componentDescription},
                  {"display_name", state.displayName},
                  {"manufacturer_name", state.manufacturerName},
                  {"parameters", std::move(parameters)}};
    // "preset_data_b64" appears only when the engine supplied preset data, and is left out
    // otherwise.
    if (state.presetDataBase64) reply["preset_data_b64"] = *state.presetDataBase64;
    return reply;
}

json ControlCommands::handleGetParameters(const json& request) {
    const std::string* pluginId = ControlRequest::stringMember(request, "id");
    if (!pluginId) return errorReply("Missing 'id'");
    if (auto refusal = ControlRequest::nulRefusal(request, {"id"})) return errorReply(*refusal);

    AUHostParameterState state;
    // state is filled by the engine and read only when the call succeeded.
    const AUHostResult result = engine_->getParameterState(*pluginId, &state);
    if (!result.ok()) return errorReply(descriptionOr(result.error(), "Could not read parameter state"));
    return parameterStateReply(state);
}

json ControlCommands::handleApplyPreset(const json& request) {
    const std::string* pluginId = ControlRequest::stringMember(request, "id");
    const std::string* blob = ControlRequest::stringMember(request, "preset_data_b64");
    if (!pluginId || !blob) return errorReply("Missing 'id' or 'preset_data_b64'");
    if (auto refusal = ControlRequest::nulRefusal(request, {"id"})) return errorReply(*refusal);

    std::string refusal;
    // On failure presetState leaves its reason in refusal, which becomes the error message as it
    // stands.
    const std::optional<PropertyList::Dictionary> state = ControlRequest::presetState(*blob, &refusal);
    if (!state) return errorReply(refusal);
    const AUHostResult result = engine_->applyFullState(*state, *pluginId);
    if (!result.ok()) return errorReply(descriptionOr(result.error(), "AU rejected preset"));
    return okReply();
}

// ---------------------------------------------------------------------------
// Editor windows

namespace {

// Asked anew for every request: a session can come and go while the host runs.
bool hasWindowServerSession() { return CGSessionCopyCurrentDictionary().has_value(); }

// Gives log lines a printable id even when the request had no usable "id".
const char* idForLog(const std::string* pluginId) { return pluginId ? pluginId->c_str() : "(null)"; }

}  // namespace

json ControlCommands::handleWindowServer(const json&) {
    // Checked anew on every query, so a session that appears or goes away while the host runs is
    // reflected in the next reply.
    const bool available = hasWindowServerSession();
    hostLog("[AU-UI-DIAG][control] window_server query -> available=%s", available ? "YES" : "NO");
    return {{"status", "ok"}, {"available", available}};
}

// Answers only once the window has closed, however long that takes: the
// application learns from the reply that the person has finished.
json ControlCommands::handleShowUI(const json& request) {
    const std::string* pluginId = ControlRequest::stringMember(request, "id");
    const char* id = idForLog(pluginId);
    hostLog("[AU-UI-DIAG][control] show_ui RECEIVED id=%s", id);
    if (!pluginId) return errorReply("Missing 'id'");
    if (auto refusal = ControlRequest::nulRefusal(request, {"id"})) return errorReply(*refusal);
    // Checked before the plugin table or the presenter is touched, and answered with a typed
    // "error" member so the client can tell this case from plain failures.
    if (!hasWindowServerSession()) {
        hostLog("[AU-UI-DIAG][control] show_ui FAIL-FAST: no window-server session (CGSessionCopyCurrentDictionary == "
                "NULL) -> not entering AU view resolution; returning typed no_window_server id=%s",
                id);
        return {{"status", "error"},
                {"error", "no_window_server"},
                {"message", "No window-server session; cannot present AU UI in this environment"}};
    }
    // A plugin that is not loaded returns at once, before the presenter is asked for anything.
    const AUAudioUnitPtr audioUnit = engine_->audioUnitForPluginId(*pluginId);
    if (!audioUnit) {
        hostLog("[AU-UI-DIAG][control] show_ui plugin NOT loaded id=%s", id);
        return errorReply("Plugin not loaded");
    }
    const AVAudioUnitPtr avAudioUnit = engine_->avAudioUnitForPluginId(*pluginId);
    const std::optional<std::string> displayName = engine_->displayNameForPluginId(*pluginId);

    // Held through a shared_ptr captured by the completion, so the semaphore outlives this frame
    // if the window closes late.
    auto closed = std::make_shared<std::counting_semaphore<>>(0);
    NSErrorPtr error;
    // A plugin unloaded (or replaced) while its view is being found gets no window.
    auto stillLoaded = [engine = engine_, pluginId = *pluginId, audioUnit] {
        return engine->audioUnitForPluginId(pluginId) == audioUnit;
    };
    // Blocks until the window is on the screen or the show has failed. The completion releases the
    // semaphore once, when the window is about to close.
    const bool opened = AUUIPresenter::sharedPresenter().showUIForPluginId(
        *pluginId, audioUnit, avAudioUnit, displayName, &error, [closed] { closed->release(); }, stillLoaded);
    // With no window opened the completion never runs, so the handler returns an error instead of
    // waiting.
    if (!opened) {
        hostLog("[AU-UI-DIAG][control] show_ui presenter returned opened=NO id=%s error=%s", id,
                error ? error->localizedDescription.c_str() : "(null)");
        return errorReply(descriptionOr(error, "Could not present plugin UI"));
    }
    hostLog("[AU-UI-DIAG][control] show_ui presenter opened=YES; WAITING on close semaphore (DISPATCH_TIME_FOREVER) "
            "id=%s",
            id);
    // Waits with no time limit. The close button, "Done", hide_ui, closeUIForPluginId and
    // endPresenting each end in windowWillClose, which runs the completion and releases this wait.
    closed->acquire();
    hostLog("[AU-UI-DIAG][control] show_ui close semaphore SIGNALLED -> returning ok id=%s", id);
    return okReply();
}

json ControlCommands::handleHideUI(const json& request) {
    const std::string* pluginId = ControlRequest::stringMember(request, "id");
    const char* id = idForLog(pluginId);
    hostLog("[AU-UI-DIAG][control] hide_ui RECEIVED on control socket id=%s", id);
    if (!pluginId) return errorReply("Missing 'id'");
    if (auto refusal = ControlRequest::nulRefusal(request, {"id"})) return errorReply(*refusal);
    // Returns at once, and the window closes later on the main thread. That close is what releases
    // the show_ui still waiting for this plugin.
    AUUIPresenter::sharedPresenter().hideUIForPluginId(*pluginId);
    hostLog("[AU-UI-DIAG][control] hide_ui returning ok (presenter dismiss dispatched async) id=%s", id);
    return okReply();
}
