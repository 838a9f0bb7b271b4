// Base64 of byte buffers, strict by default: nothing outside the alphabet is
// skipped silently.
#include <Platform/NSData.h>

#include <array>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xFF;

// Each alphabet byte maps to its 6-bit value and every other byte maps to kInvalid, so '=' and
// whitespace count as invalid in lookups.
constexpr std::array<uint8_t, 256> kDecode = [] {
    std::array<uint8_t, 256> table{};
    table.fill(kInvalid);
    for (uint8_t i = 0; i < 64; ++i) table[uint8_t(kAlphabet[i])] = i;
    return table;
}();

bool isAlphabetOrPad(char c) { return c == '=' || kDecode[uint8_t(c)] != kInvalid; }

} // namespace

std::string base64EncodedStringWithOptions(const NSData& data, NSDataBase64EncodingOptions) {
    std::string text;
    // Every 3 bytes, and a final 1 or 2, become 4 characters; for example, 4 bytes reserve (4 + 2)
    // / 3 * 4 = 8.
    text.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const uint32_t group = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) text += kAlphabet[(group >> shift) & 63];
    }
    const size_t rest = data.size() - i;
    // One leftover byte gives two characters and "==", two leftover bytes give three characters
    // and "=".
    if (rest > 0) {
        const uint32_t group = uint32_t(data[i]) << 16 | (rest > 1 ? uint32_t(data[i + 1]) << 8 : 0);
        text += kAlphabet[(group >> 18) & 63];
        text += kAlphabet[(group >> 12) & 63];
        text += rest > 1 ? kAlphabet[(group >> 6) & 63] : '=';
        text += '=';
    }
    return text;
}

std::optional<NSData> initWithBase64EncodedString(std::string_view text, NSDataBase64DecodingOptions options) {
    std::string kept;
    // Only with this option are stray characters removed; otherwise any such character makes the
    // lookup below fail.
    if (options & NSDataBase64DecodingIgnoreUnknownCharacters) {
        for (const char c : text)
            if (isAlphabetOrPad(c)) kept += c;
        text = kept;
    }
    // Unpadded input whose length is not a multiple of 4 is rejected; empty text passes and
    // decodes to empty data.
    if (text.size() % 4 != 0) return std::nullopt;
    size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;

    NSData data;
    data.reserve(text.size() / 4 * 3);
    uint32_t group = 0;
    // The loop stops before the padding, so after the last full quartet, group still holds the 2
    // or 3 characters of the short one.
    for (size_t i = 0; i < text.size() - padding; ++i) {
        const uint8_t value = kDecode[uint8_t(text[i])];
        if (value == kInvalid) return std::nullopt; // includes '=' anywhere but the end
        group = group << 6 | value;
        if (i % 4 == 3) {
            data.push_back(uint8_t(group >> 16));
            data.push_back(uint8_t(group >> 8));
            data.push_back(uint8_t(group));
            group = 0;
        }
    }
    // Two characters carry 12 bits, one byte; three carry 18 bits, two bytes. Example "TQ==": 19
    // << 6 | 16 = 1232, and 1232 >> 4 = 77, the byte 'M'.
    if (padding == 2) {
        data.push_back(uint8_t(group >> 4));
    } else if (padding == 1) {
        data.push_back(uint8_t(group >> 10));
        data.push_back(uint8_t(group >> 2));
    }
    return data;
}
