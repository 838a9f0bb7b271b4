// Byte buffers and their base64 text form (standard alphabet A-Z a-z 0-9 + /,
// '=' padding, no line breaks).
#pragma once

#include <Platform/AudioTypes.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using NSData = std::vector<uint8_t>;

using NSDataBase64EncodingOptions = NSUInteger;
using NSDataBase64DecodingOptions = NSUInteger;
// Skip characters outside the alphabet instead of refusing the text.
inline constexpr NSDataBase64DecodingOptions NSDataBase64DecodingIgnoreUnknownCharacters = 1;

// The text of `data`: padded to a multiple of four characters, on one line.
// Line-break options are not offered; every option value writes one line.
std::string base64EncodedStringWithOptions(const NSData& data, NSDataBase64EncodingOptions options = 0);

// The bytes of a base64 text, or nothing when it is not valid. With options 0
// the text must consist of alphabet characters only (a space or a line feed
// is refused), its length must be a multiple of four, and '=' may only pad
// the last group (at most two). The empty text gives empty data.
std::optional<NSData> initWithBase64EncodedString(std::string_view text, NSDataBase64DecodingOptions options = 0);
