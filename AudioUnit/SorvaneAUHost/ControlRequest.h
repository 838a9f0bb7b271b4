// Checks of what a client sends, as pure functions over the request: they
// touch no engine, socket or file, so tests call them directly. Command
// handlers read every member through these, so that one rule holds for each
// kind of member in every command.
#pragma once

#include "AUHostEngine.h"

#include <Platform/PropertyList.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class ControlRequest {
public:
    using json = nlohmann::json;
    ControlRequest() = delete;

    // --- Lines and envelope --------------------------------------------------
    // A request line as JSON: nothing unless it is an object or an array
    // (strict: trailing text, invalid UTF-8 and comments all fail). Throws
    // std::bad_alloc when memory runs out while reading it: the line is then
    // not judged at all.
    static std::optional<json> parseLine(std::string_view line);
    // Why a parsed line cannot be dispatched ("Request must be a JSON object",
    // "Missing 'cmd' field", "Invalid 'cmd' field"), or nothing.
    static std::optional<std::string> envelopeRefusal(const json& request);
    // The reply as one line of compact JSON (without the line feed), every "/"
    // written as "\/"; nothing when it cannot be written. Throws std::bad_alloc
    // when memory runs out while writing it.
    static std::optional<std::string> serializeReply(const json& reply);
    // The reply to a request that memory ran out for, as a whole line (line
    // feed included) that takes no memory to write.
    static std::string_view outOfMemoryReplyLine();

    // --- Members (a member of another type than the one read counts as missing)
    // A string member.
    static const std::string* stringMember(const json& request, const char* name);
    // A number read as an unsigned integer, fractions truncated; values beyond
    // 64 bits saturate. Negative numbers are refused: taken modulo 2^64 they
    // would ask for an endless render.
    static std::optional<uint64_t> unsignedMember(const json& request, const char* name);
    // A byte field (note, velocity, MIDI status and data): the number read as
    // an integer, fractions truncated toward zero, cut to its low 8 bits, that
    // is, taken modulo 256 (-1 is 255, 316 is 60, 1e19 is 0). The one rule for
    // every byte field; a number too large to be an exact integer still has
    // exact low bits, and infinity has none (refused).
    static std::optional<uint8_t> byteMember(const json& request, const char* name);
    static std::optional<uint8_t> byteOf(const json& value);

    // --- MIDI bytes ------------------------------------------------------------
    // Plugins take MIDI data bytes of 7 bits and status bytes with the top bit
    // set; anything else may make one fail its own checks and end the host.
    // Why the named member, taken by the byte rule above, cannot be sent as a
    // data byte (above 127: "'note' must be a MIDI data byte (0 to 127), not
    // 200") or as a status byte (below 128); nothing when it can, and when it
    // is absent or no number (which the command reports as missing).
    static std::optional<std::string> dataByteRefusal(const json& object, const char* name);
    static std::optional<std::string> statusByteRefusal(const json& object, const char* name);

    // --- Strings the host hands to the file system or keeps as names ---------
    // The first of the named string members that holds a NUL character, as
    // the refusal "'<name>' must not contain NUL characters"; nothing when
    // none does. A path is cut at its first NUL when it reaches the system,
    // so the file written would not be the one the reply names.
    static std::optional<std::string> nulRefusal(const json& request, std::initializer_list<const char*> names);

    // --- "schedule_midi" ------------------------------------------------------
    // Each element of "events" as an event of the engine, or why it is not one
    // (not an object; "sample_time", "status", "data1" or "data2" missing or
    // not a usable number; a byte that is no MIDI byte, the refusal naming the
    // element by its index: "events[2]: 'data1' must be ...").
    static std::vector<AUHostMidiEvent> midiEvents(const json& events);

    // --- "apply_preset" ---------------------------------------------------------
    // The state dictionary a preset blob holds: base64 text in the standard
    // alphabet only (no white space, no line breaks) of a property list in any
    // format the platform reads, whose top level is a dictionary. Nothing when
    // it holds none, with the refusal to reply with: "Malformed base64 preset
    // payload", the property-list reader's description of what is wrong, or
    // "Preset payload is not a dictionary plist".
    static std::optional<PropertyList::Dictionary> presetState(std::string_view base64, std::string* refusal);
};
