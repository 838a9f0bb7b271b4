/*
 * Parses the older text property-list format into PropertyList values. readOldStylePropertyList
 * builds a Reader over the text. The Reader skips white space and comments with skipSpace, then
 * descends recursively through readValue into dictionaries, arrays, hex data, and quoted and bare
 * strings. Every value comes out as a string, array, dictionary or data, so a bare word such as 12
 * stays a string. The Reader keeps one position into the text and the first fault it meets. Each
 * failing step returns nullopt or false up the recursion, and only that first fault, with its line
 * number, is reported.
 */
#include "OldStylePropertyListReader.h"

#include <algorithm>
#include <cstdio>

namespace {

// Characters a bare word consists of; readValue and readDictionary also use this set to decide
// that a bare word starts.
bool isBareCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           c == '/' || c == ':' || c == '.' || c == '-';
}

// Returns -1 for a non-hex character, which callers use as their stop or refusal test.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Encodes one code point in 1 to 4 bytes; for example, 0xE9 becomes 0xC3 0xA9. Callers pass up to
// 0x10FFFF from a surrogate pair, up to 0xFFFF from a single \U escape, and up to 0777 from an
// octal escape.
void appendUTF8(std::string& out, uint32_t codePoint) {
    if (codePoint < 0x80) {
        out += char(codePoint);
    } else if (codePoint < 0x800) {
        out += char(0xC0 | codePoint >> 6);
        out += char(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        out += char(0xE0 | codePoint >> 12);
        out += char(0x80 | (codePoint >> 6 & 0x3F));
        out += char(0x80 | (codePoint & 0x3F));
    } else {
        out += char(0xF0 | codePoint >> 18);
        out += char(0x80 | (codePoint >> 12 & 0x3F));
        out += char(0x80 | (codePoint >> 6 & 0x3F));
        out += char(0x80 | (codePoint & 0x3F));
    }
}

// Length of the well-formed UTF-8 sequence starting at text[at], 0 if none.
size_t utf8SequenceLength(std::string_view text, size_t at) {
    // Bytes past the end read as 0, which is not a continuation byte, so a truncated sequence
    // yields 0 without reading outside the text.
    const auto byte = [&](size_t i) { return at + i < text.size() ? uint8_t(text[at + i]) : uint8_t(0); };
    const uint8_t lead = byte(0);
    const auto continuation = [&](size_t i) { return (byte(i) & 0xC0) == 0x80; };
    // Leads 0xC0 and 0xC1 (overlong) and 0x80 to 0xBF (stray continuation bytes) fall through to
    // 0.
    if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (!continuation(1) || !continuation(2)) return 0;
        if (lead == 0xE0 && byte(1) < 0xA0) return 0; // overlong
        if (lead == 0xED && byte(1) >= 0xA0) return 0; // surrogate
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (!continuation(1) || !continuation(2) || !continuation(3)) return 0;
        // A lead of F0 with a second byte below 0x90 would be overlong, and F4 with 0x90 or above
        // would go past 0x10FFFF.
        if (lead == 0xF0 && byte(1) < 0x90) return 0;
        if (lead == 0xF4 && byte(1) >= 0x90) return 0;
        return 4;
    }
    return 0;
}

class Reader {
public:
    Reader(std::string_view text, size_t maximumDepth) : text_(text), maximumDepth_(maximumDepth) {}

    // The whole text must be exactly one value, with optional white space and comments around it;
    // empty or comment-only input fails with "no data".
    std::optional<PropertyList> readDocument() {
        if (!skipSpace()) return std::nullopt;
        if (atEnd()) return fail("no data", pos_);
        std::optional<PropertyList> value = readValue(0);
        if (!value) return std::nullopt;
        if (!skipSpace()) return std::nullopt;
        if (!atEnd()) return fail("unexpected text after the property list", pos_);
        return value;
    }

    const std::string& error() const { return error_; }

private:
    bool atEnd() const { return pos_ >= text_.size(); }
    // Does no bounds check, so every caller tests atEnd first.
    char peek() const { return text_[pos_]; }

    size_t lineAt(size_t position) const {
        return 1 + size_t(std::count(text_.begin(), text_.begin() + std::min(position, text_.size()), '\n'));
    }

    // Keeps the first fault only: callers up the nesting just pass it on.
    std::nullopt_t fail(const std::string& what, size_t position) {
        if (error_.empty()) error_ = what + " on line " + std::to_string(lineAt(position));
        return std::nullopt;
    }
    bool failed(const std::string& what, size_t position) {
        fail(what, position);
        return false;
    }
    // For a construct that never ends: where it began.
    std::nullopt_t failOpened(const std::string& what, size_t start) {
        return fail(what + ", opened", start);
    }

    // Printable ASCII other than space is shown quoted and everything else as hex, so a message
    // never carries a control or non-ASCII byte.
    static std::string describe(char c) {
        char text[16];
        if (uint8_t(c) >= 0x21 && uint8_t(c) < 0x7F)
            std::snprintf(text, sizeof text, "'%c'", c);
        else
            std::snprintf(text, sizeof text, "0x%02X", unsigned(uint8_t(c)));
        return text;
    }

    // White space and comments; false after an unterminated block comment.
    bool skipSpace() {
        while (!atEnd()) {
            const char c = peek();
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
                ++pos_;
            } else if (text_.substr(pos_, 2) == "//") {
                const size_t end = text_.find('\n', pos_);
                pos_ = end == std::string_view::npos ? text_.size() : end + 1;
            } else if (text_.substr(pos_, 2) == "/*") {
                const size_t end = text_.find("*/", pos_ + 2);
                if (end == std::string_view::npos) return failed("unterminated comment", pos_);
                pos_ = end + 2;
            } else {
                break;
            }
        }
        return true;
    }

    std::optional<PropertyList> readValue(size_t depth) {
        if (atEnd()) return fail("unexpected end of data", pos_);
        const char c = peek();
        if (c == '{' || c == '(') {
            // Depth counts containers: with a limit of 2, "((x))" is read, but the third '(' of
            // "(((x)))" is refused.
            if (depth + 1 > maximumDepth_)
                return fail("containers nested deeper than " + std::to_string(maximumDepth_) + " levels", pos_);
            return c == '{' ? readDictionary(depth + 1) : readArray(depth + 1);
        }
        if (c == '<') return readData();
        if (c == '"' || c == '\'') return readQuoted();
        if (isBareCharacter(c)) return readBare();
        return fail("unexpected character " + describe(c), pos_);
    }

    std::optional<PropertyList> readDictionary(size_t depth) {
        // start keeps the position of the opening brace for the message given when the closing one
        // is missing.
        const size_t start = pos_++;
        PropertyList::Dictionary dictionary;
        while (true) {
            if (!skipSpace()) return std::nullopt;
            if (atEnd()) return failOpened("dictionary without its closing '}'", start);
            if (peek() == '}') {
                ++pos_;
                return PropertyList(std::move(dictionary));
            }
            if (peek() != '"' && peek() != '\'' && !isBareCharacter(peek()))
                return fail("dictionary key expected, found " + describe(peek()), pos_);
            // Keys are quoted or bare strings only. readBare always consumes at least one
            // character here, because the check above guarantees a bare character.
            std::optional<PropertyList> key = peek() == '"' || peek() == '\'' ? readQuoted() : readBare();
            if (!key) return std::nullopt;
            if (!skipSpace()) return std::nullopt;
            if (atEnd() || peek() != '=') return fail("'=' expected after dictionary key", pos_);
            ++pos_;
            if (!skipSpace()) return std::nullopt;
            std::optional<PropertyList> value = readValue(depth);
            if (!value) return std::nullopt;
            if (!skipSpace()) return std::nullopt;
            if (atEnd() || peek() != ';') return fail("';' expected after dictionary value", pos_);
            ++pos_;
            // When a key appears twice, the later value replaces the earlier one.
            dictionary.insert_or_assign(*key->string(), std::move(*value));
        }
    }

    std::optional<PropertyList> readArray(size_t depth) {
        const size_t start = pos_++;
        PropertyList::Array array;
        while (true) {
            if (!skipSpace()) return std::nullopt;
            if (atEnd()) return failOpened("array without its closing ')'", start);
            if (peek() == ')') {
                ++pos_;
                return PropertyList(std::move(array));
            }
            std::optional<PropertyList> value = readValue(depth);
            if (!value) return std::nullopt;
            array.push_back(std::move(*value));
            if (!skipSpace()) return std::nullopt;
            if (atEnd()) return failOpened("array without its closing ')'", start);
            // A trailing comma before ')' is accepted: after the ',' the loop finds ')' and closes
            // the array.
            if (peek() == ',') {
                ++pos_;
            } else if (peek() != ')') {
                return fail("',' or ')' expected in array, found " + describe(peek()), pos_);
            }
        }
    }

    std::optional<PropertyList> readData() {
        const size_t start = pos_++;
        PropertyList::Data data;
        int high = -1;
        while (true) {
            if (atEnd()) return failOpened("data without its closing '>'", start);
            const char c = text_[pos_];
            if (c == '>') break;
            ++pos_;
            // White space may fall anywhere, even between the two digits of one byte, so "<0f A1>"
            // and "<0fA 1>" both give 0x0F 0xA1.
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') continue;
            const int digit = hexValue(c);
            if (digit < 0) return fail("data holds " + describe(c) + ", not a hexadecimal digit", pos_ - 1);
            if (high < 0) {
                high = digit;
            } else {
                data.push_back(uint8_t(high << 4 | digit));
                high = -1;
            }
        }
        // The odd-digit fault is reported at the closing '>'.
        if (high >= 0) return fail("data with an odd number of hexadecimal digits", pos_);
        ++pos_;
        return PropertyList(std::move(data));
    }

    std::optional<PropertyList> readBare() {
        const size_t start = pos_;
        while (!atEnd() && isBareCharacter(peek())) ++pos_;
        // Returns the nonempty run of bare characters as a string, numbers included.
        return PropertyList(std::string(text_.substr(start, pos_ - start)));
    }

    std::optional<PropertyList> readQuoted() {
        const size_t start = pos_;
        const char quote = text_[pos_++];
        std::string value;
        uint32_t pendingHighSurrogate = 0;
        while (true) {
            if (atEnd()) return failOpened("unterminated quoted string", start);
            const char c = text_[pos_];
            // A high surrogate from \U must be followed at once by another backslash; any other
            // character, the closing quote included, is a fault.
            if (c != '\\' && pendingHighSurrogate)
                return fail("lone UTF-16 surrogate in a \\U escape", pos_);
            if (c == quote) {
                ++pos_;
                return PropertyList(std::move(value));
            }
            if (c == '\\') {
                if (!readEscape(value, pendingHighSurrogate)) return std::nullopt;
            } else if (uint8_t(c) < 0x80) {
                value += c;
                ++pos_;
            } else {
                // Non-ASCII bytes are copied unchanged, but only as whole well-formed UTF-8
                // sequences.
                const size_t length = utf8SequenceLength(text_, pos_);
                if (length == 0) return fail("quoted string is not valid UTF-8", pos_);
                value.append(text_.substr(pos_, length));
                pos_ += length;
            }
        }
    }

    // One escape of a quoted string; a high surrogate waits for its partner.
    bool readEscape(std::string& value, uint32_t& pendingHighSurrogate) {
        const size_t start = pos_++;
        if (atEnd()) return failed("unterminated escape", start);
        const char c = text_[pos_++];
        // \U takes 1 to 4 hex digits and stops at the first non-hex character.
        if (c == 'U') {
            uint32_t unit = 0;
            int digits = 0;
            for (; digits < 4 && !atEnd() && hexValue(peek()) >= 0; ++digits)
                unit = unit << 4 | uint32_t(hexValue(text_[pos_++]));
            if (digits == 0) return failed("\\U escape without hexadecimal digits", start);
            const bool high = unit >= 0xD800 && unit <= 0xDBFF, low = unit >= 0xDC00 && unit <= 0xDFFF;
            if (pendingHighSurrogate) {
                if (!low) return failed("lone UTF-16 surrogate in a \\U escape", start);
                // Joins the pair into one code point: \UD83D\UDE00 gives 0x10000 + (0x3D << 10) +
                // 0x200 = 0x1F600.
                appendUTF8(value, 0x10000 + ((pendingHighSurrogate - 0xD800) << 10) + (unit - 0xDC00));
                pendingHighSurrogate = 0;
            } else if (high) {
                pendingHighSurrogate = unit;
            } else if (low) {
                return failed("lone UTF-16 surrogate in a \\U escape", start);
            } else {
                appendUTF8(value, unit);
            }
            return true;
        }
        // Any escape other than \U after a high surrogate breaks the pair.
        if (pendingHighSurrogate) return failed("lone UTF-16 surrogate in a \\U escape", start);
        // Takes 1 to 3 octal digits, so at most 0777. The value is encoded as a code point, so
        // \351 yields two UTF-8 bytes, not one raw byte.
        if (c >= '0' && c <= '7') {
            uint32_t code = uint32_t(c - '0');
            for (int digits = 1; digits < 3 && !atEnd() && peek() >= '0' && peek() <= '7'; ++digits)
                code = code << 3 | uint32_t(text_[pos_++] - '0');
            appendUTF8(value, code);
            return true;
        }
        // Holds pairs of an escape letter and the character it stands for. Letters sit only at
        // even indexes, so a match at an odd index, on a control character, is ignored.
        static constexpr std::string_view kNamed = "a\ab\bf\fn\nr\rt\tv\v";
        if (const size_t at = kNamed.find(c); at != std::string_view::npos && at % 2 == 0) {
            value += kNamed[at + 1];
            return true;
        }
        // Any other escaped ASCII character stands for itself, as in \" or \\.
        if (uint8_t(c) >= 0x80) return failed("escaped character is not ASCII", start);
        value += c;
        return true;
    }

    std::string_view text_;
    size_t maximumDepth_;
    size_t pos_ = 0;
    std::string error_;
};

} // namespace

// error is written only on failure, with the first fault and its line.
std::optional<PropertyList> readOldStylePropertyList(std::string_view text, size_t maximumDepth, std::string* error) {
    Reader reader(text, maximumDepth);
    std::optional<PropertyList> value = reader.readDocument();
    if (!value && error) *error = reader.error();
    return value;
}
