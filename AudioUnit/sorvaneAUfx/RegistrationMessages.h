// The registration's request and reply as text: pure functions over what
// goes to and comes from the application's HTTP server. The reply is
// untrusted input; everything here only reads it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace registration {

// Where the application put a stream's three files.
struct StreamAddress {
    std::string location;  // directory L
    std::string stream;    // name S: the files are L/S"_ctl", L/S"_out", L/S"_in"
};

// {"location":"<path>"}, compact, in UTF-8, with every "/" written as "\/".
// Nothing, with the reason, when the path is not UTF-8.
std::optional<std::string> requestBody(const std::string& location, std::string* failure);

// What a reply body says.
struct Reply {
    enum class Kind {
        address,     // an object with "location" and "stream", both strings
        undecodable, // not one JSON object or array in UTF-8 (error says why)
        incomplete,  // JSON, but without both members as strings
    };
    Kind kind;
    StreamAddress address;  // for Kind::address
    std::string error;      // for Kind::undecodable
};
Reply readReply(std::string_view body);

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool isValidUTF8(std::string_view text);
// The body as the log shows it: as it is when it is UTF-8, "(null)" when not.
std::string_view bodyForLog(std::string_view body);

} // namespace registration
