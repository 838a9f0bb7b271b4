// Text conversions between the VM's strings and SentencePiece's UTF-8, as pure
// functions over buffers (no VM needed; unit-tested directly).
//
// In: a Java string's UTF-16 units become the bytes that the string's own
// getBytes("UTF-8") gives: standard UTF-8, a surrogate pair as one four-byte
// sequence, U+0000 as a zero byte, and a surrogate without its partner as '?'.
//
// Out: the VM's NewStringUTF reads modified UTF-8. For bytes that are
// well-formed UTF-8 without zero bytes, modified UTF-8 differs only in how it
// writes characters outside the Basic Multilingual Plane (two three-byte
// surrogates instead of one four-byte sequence), so such text can be rewritten
// into a string equal to new String(bytes, "UTF-8"). Anything else (malformed
// bytes, zero bytes) must be decoded by the VM's own UTF-8 decoder.
//
// Thread safety: all functions are pure and may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pemrix::tokenizer {

// The most bytes one UTF-16 unit becomes (a pair of units becomes four).
inline constexpr size_t kMaxUtf8BytesPerUnit = 3;

// Whether a unit is the first half of a surrogate pair; a chunked conversion
// must not end a chunk between the two halves.
inline bool IsHighSurrogate(uint16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

// Bytes that EncodeUtf8 writes for the units.
size_t Utf8Length(const uint16_t* units, size_t count);

// Writes the UTF-8 of the units at `out`, which must have room for
// Utf8Length(units, count) bytes (at most kMaxUtf8BytesPerUnit per unit), and
// returns the end of what was written.
char* EncodeUtf8(const uint16_t* units, size_t count, char* out);

enum class VmTextForm {
  kModifiedUtf8,      // NewStringUTF reads the bytes as they are
  kSupplementary,     // well-formed, with four-byte sequences: ToModifiedUtf8 first
  kNeedsUtf8Decoder,  // malformed or with a zero byte
};

VmTextForm ClassifyForVm(std::string_view bytes);

// The modified UTF-8 of text classified kSupplementary: each four-byte sequence
// becomes its two surrogates, three bytes each.
std::string ToModifiedUtf8(std::string_view bytes);

}  // namespace pemrix::tokenizer
