/*
 * Builds the registration request body and classifies a reply body, using nlohmann::json both
 * ways. requestBody dumps a one-member object with the strict handler, so a path that is not UTF-8
 * becomes a failure rather than text, and then escapes the slashes. readReply parses the reply,
 * rejects scalars, and reports an address only when both members are strings. isValidUTF8 is a
 * standalone decoder that bodyForLog uses to decide whether a body is logged as it is.
 */
#include "RegistrationMessages.h"

#include <nlohmann/json.hpp>

#include <cstdint>

namespace registration {

namespace {

// Outside strings compact JSON has no "/", so escaping the whole text only
// touches string contents.
std::string escapingSlashes(const std::string& compact) {
    std::string escaped;
    escaped.reserve(compact.size() + 16);
    for (char c : compact) {
        if (c == '/') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

std::optional<std::string> stringMember(const nlohmann::json& reply, const char* key) {
    if (!reply.is_object()) return std::nullopt;
    const auto member = reply.find(key);
    if (member == reply.end() || !member->is_string()) return std::nullopt;
    return member->get<std::string>();
}

} // namespace

std::optional<std::string> requestBody(const std::string& location, std::string* failure) {
    try {
        const nlohmann::json body{{"location", location}};
        // An indent of -1 gives the compact form. The strict handler throws on a string that is
        // not UTF-8, and the catch turns that into nullopt with the message in *failure.
        return escapingSlashes(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict));
    } catch (const nlohmann::json::exception& error) {
        if (failure) *failure = error.what();
        return std::nullopt;
    }
}

Reply readReply(std::string_view body) {
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& error) {
        return {Reply::Kind::undecodable, {}, error.what()};
    }
    // A parse succeeds on scalars such as 42 or "x", and those count as undecodable here. An array
    // passes this check and then reads as incomplete, because stringMember needs an object.
    if (!value.is_object() && !value.is_array())
        return {Reply::Kind::undecodable, {}, "JSON text did not start with array or object"};
    auto location = stringMember(value, "location");
    auto stream = stringMember(value, "stream");
    if (!location || !stream) return {Reply::Kind::incomplete, {}, {}};
    return {Reply::Kind::address, {std::move(*location), std::move(*stream)}, {}};
}

bool isValidUTF8(std::string_view text) {
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        size_t extra;
        uint32_t codePoint;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1, codePoint = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, codePoint = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, codePoint = c & 0x07;
        } else {
            return false;
        }
        // i + extra is the index of the last continuation byte, so it must be below n. Example: n
        // = 2 with a two-byte lead at i = 1 needs index 2, so the text is cut short.
        if (i + extra >= n) return false;
        for (size_t k = 1; k <= extra; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            codePoint = (codePoint << 6) | (next & 0x3F);
        }
        static constexpr uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
        // kSmallest rejects overlong forms. Example: C0 80 decodes to 0, which is below 0x80, so
        // it fails.
        if (codePoint < kSmallest[extra] || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

std::string_view bodyForLog(std::string_view body) { return isValidUTF8(body) ? body : "(null)"; }

} // namespace registration
