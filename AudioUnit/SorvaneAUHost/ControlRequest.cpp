/*
 * Pure checks and conversions of client input, used between the socket and the command handlers. A
 * request line is parsed by parseLine and checked by envelopeRefusal before any member is read.
 * Member readers treat a member of the wrong type as missing, and every byte goes through byteOf,
 * on which the MIDI refusals and midiEvents build. Replies leave through serializeReply, and
 * outOfMemoryReplyLine is the reply that needs no allocation. Only std::bad_alloc escapes parsing
 * and writing; any other failure becomes an empty result.
 */
#include "ControlRequest.h"

#include <Platform/NSData.h>
#include <Platform/NSPropertyListSerialization.h>

#include <cmath>
#include <limits>
#include <new>

std::optional<nlohmann::json> ControlRequest::parseLine(std::string_view line) {
    try {
        // With exceptions turned off, a syntax error gives a discarded value instead of throwing;
        // the catch clauses cover whatever else the parser may still throw.
        json parsed = json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
        // A valid scalar at the top level, such as 42 or "x", is refused like malformed text.
        if (parsed.is_discarded() || !(parsed.is_object() || parsed.is_array())) return std::nullopt;
        return parsed;
    } catch (const std::bad_alloc&) {
        // Not the client's fault: the caller answers "Out of memory".
        throw;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> ControlRequest::envelopeRefusal(const json& request) {
    if (!request.is_object()) return "Request must be a JSON object";
    auto command = request.find("cmd");
    if (command == request.end()) return "Missing 'cmd' field";
    if (!command->is_string()) return "Invalid 'cmd' field";
    return std::nullopt;
}

std::optional<std::string> ControlRequest::serializeReply(const json& reply) {
    std::string compact;
    try {
        // Text that is not valid UTF-8 (a plugin's name, say) is written with
        // replacement characters rather than losing the whole reply.
        compact = reply.dump(-1, ' ', false, json::error_handler_t::replace);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // "/" only ever occurs inside strings in JSON text, so escaping every one
    // keeps the text equivalent.
    std::string escaped;
    // One extra byte per eight is reserved for the backslashes (80 bytes reserve 90); text with
    // more slashes simply grows the string.
    escaped.reserve(compact.size() + compact.size() / 8);
    for (char c : compact) {
        if (c == '/') escaped.push_back('\\');
        escaped.push_back(c);
    }
    return escaped;
}

std::string_view ControlRequest::outOfMemoryReplyLine() {
    // The members in the order every reply is written in.
    return "{\"message\":\"Out of memory\",\"status\":\"error\"}\n";
}

const std::string* ControlRequest::stringMember(const json& request, const char* name) {
    if (!request.is_object()) return nullptr;
    auto member = request.find(name);
    if (member == request.end() || !member->is_string()) return nullptr;
    return &member->get_ref<const std::string&>();
}

std::optional<uint64_t> ControlRequest::unsignedMember(const json& request, const char* name) {
    if (!request.is_object()) return std::nullopt;
    auto member = request.find(name);
    if (member == request.end() || !member->is_number()) return std::nullopt;
    // Integers are taken as they are, with negative ones refused; only floating-point numbers
    // reach the truncation below.
    if (member->is_number_unsigned()) return member->get<uint64_t>();
    if (member->is_number_integer()) {
        const int64_t value = member->get<int64_t>();
        return value < 0 ? std::nullopt : std::optional<uint64_t>(uint64_t(value));
    }
    const double value = std::trunc(member->get<double>());
    // Truncation makes -0.5 into -0.0, which passes this test and reads as 0; only values of -1 or
    // below are refused.
    if (!(value >= 0)) return std::nullopt;
    // The constant is 2^64 as a double, the first value that no uint64_t can hold, so anything at
    // or above it saturates.
    if (value >= 1.8446744073709552e19) return std::numeric_limits<uint64_t>::max();
    return uint64_t(value);
}

std::optional<uint8_t> ControlRequest::byteOf(const json& value) {
    if (value.is_number_unsigned()) return uint8_t(value.get<uint64_t>() & 0xFF);
    // A negative integer wraps through two's complement: -1 becomes all ones, whose low byte is
    // 255.
    if (value.is_number_integer()) return uint8_t(uint64_t(value.get<int64_t>()) & 0xFF);
    if (!value.is_number_float()) return std::nullopt;
    const double number = value.get<double>();
    if (!std::isfinite(number)) return std::nullopt;
    // fmod is exact: the remainder of the truncated value, whatever its size.
    double low = std::fmod(std::trunc(number), 256.0);
    // fmod keeps the sign of its argument: -1.5 truncates to -1, fmod gives -1, and adding 256
    // gives 255.
    if (low < 0) low += 256.0;
    return uint8_t(low);
}

std::optional<uint8_t> ControlRequest::byteMember(const json& request, const char* name) {
    if (!request.is_object()) return std::nullopt;
    auto member = request.find(name);
    if (member == request.end()) return std::nullopt;
    return byteOf(*member);
}

namespace {

// The member as the client wrote it, for refusals that name it.
std::string writtenValue(const nlohmann::json& object, const char* name) {
    // at() throws on an absent member; both refusals call this only after byteMember has found the
    // member.
    return object.at(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::optional<std::string> ControlRequest::dataByteRefusal(const json& object, const char* name) {
    const auto byte = byteMember(object, name);
    // A number of 200.7 reads as byte 200 and is refused, with the message quoting 200.7 as the
    // client wrote it.
    if (!byte || *byte <= 0x7F) return std::nullopt;
    return "'" + std::string(name) + "' must be a MIDI data byte (0 to 127), not " + writtenValue(object, name);
}

std::optional<std::string> ControlRequest::statusByteRefusal(const json& object, const char* name) {
    const auto byte = byteMember(object, name);
    if (!byte || *byte >= 0x80) return std::nullopt;
    return "'" + std::string(name) + "' must be a MIDI status byte (128 to 255), not " + writtenValue(object, name);
}

std::optional<std::string> ControlRequest::nulRefusal(const json& request, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        const std::string* text = stringMember(request, name);
        // Members that are absent or are not strings are skipped, not refused.
        if (text && text->find('\0') != std::string::npos)
            return "'" + std::string(name) + "' must not contain NUL characters";
    }
    return std::nullopt;
}

std::vector<AUHostMidiEvent> ControlRequest::midiEvents(const json& events) {
    std::vector<AUHostMidiEvent> parsed;
    // A missing or non-array "events" gives the same empty vector as an empty array.
    if (!events.is_array()) return parsed;
    parsed.reserve(events.size());
    for (const json& element : events) {
        AUHostMidiEvent event;
        if (!element.is_object()) {
            event.kind = AUHostMidiEvent::NotAnObject;
            parsed.push_back(event);
            continue;
        }
        auto sampleTime = element.find("sample_time");
        const auto status = byteMember(element, "status");
        const auto data1 = byteMember(element, "data1");
        const auto data2 = byteMember(element, "data2");
        // "sample_time" only has to be some number; no byte rule or range applies to it.
        if (sampleTime == element.end() || !sampleTime->is_number() || !status || !data1 || !data2) {
            event.kind = AUHostMidiEvent::MissingFields;
            parsed.push_back(event);
            continue;
        }
        std::optional<std::string> refusal = statusByteRefusal(element, "status");
        if (!refusal) refusal = dataByteRefusal(element, "data1");
        if (!refusal) refusal = dataByteRefusal(element, "data2");
        if (refusal) {
            event.kind = AUHostMidiEvent::InvalidByte;
            // Every element pushes exactly one entry, so the count so far is this element's index.
            event.refusal = "events[" + std::to_string(parsed.size()) + "]: " + *refusal;
            parsed.push_back(std::move(event));
            continue;
        }
        // get<double> also converts integer members, so 480 and 480.0 both become 480.0.
        event.sampleTime = sampleTime->get<double>();
        event.status = *status;
        event.data1 = *data1;
        event.data2 = *data2;
        parsed.push_back(event);
    }
    return parsed;
}

std::optional<PropertyList::Dictionary> ControlRequest::presetState(std::string_view base64, std::string* refusal) {
    const auto refuse = [&](std::string why) -> std::optional<PropertyList::Dictionary> {
        if (refusal) *refusal = std::move(why);
        return std::nullopt;
    };
    // Strict: a character outside the alphabet is refused, never skipped.
    const std::optional<NSData> bytes = initWithBase64EncodedString(base64, 0);
    if (!bytes) return refuse("Malformed base64 preset payload");
    NSErrorPtr error;
    const std::optional<PropertyList> plist =
        NSPropertyListSerialization::propertyListWithData(*bytes, NSPropertyListImmutable, nullptr, &error);
    if (!plist)
        return refuse(error && !error->localizedDescription.empty() ? error->localizedDescription
                                                                    : "Preset payload is not a dictionary plist");
    const PropertyList::Dictionary* dictionary = plist->dictionary();
    // A property list whose top level is an array or a string is read without error and refused
    // here.
    if (!dictionary) return refuse("Preset payload is not a dictionary plist");
    return *dictionary;
}
