/*
 * Converts UTF-16 units to UTF-8 and sorts UTF-8 bytes by how the VM can take them. Utf8Length and
 * EncodeUtf8 walk the units with the same branches, taking four ASCII units per step where they
 * can. ClassifyForVm validates each sequence, with eight-byte ASCII steps. ToModifiedUtf8 assumes
 * bytes that ClassifyForVm called kSupplementary and splits each four-byte sequence into two
 * surrogates.
 */
#include "Utf8.h"

#include <cstring>

namespace pemrix::tokenizer {

namespace {

bool IsLowSurrogate(uint16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
bool IsSurrogate(uint16_t unit) { return unit >= 0xD800 && unit <= 0xDFFF; }

// Four units, all below U+0080: most text is mostly ASCII, which goes through
// four units per step.
bool FourAsciiUnits(const uint16_t* units, uint64_t* packed) {
  std::memcpy(packed, units, sizeof *packed);
  // Each 16-bit lane is masked with 0xFF80, which is zero only below 0x80 in either byte order.
  // For example, 0x0041 passes, while 0x00E9 leaves 0x0080 and sends the units one by one.
  return (*packed & 0xFF80FF80FF80FF80ULL) == 0;
}

// Eight bytes, all ASCII and none zero.
bool EightPlainAsciiBytes(const char* bytes) {
  uint64_t v;
  std::memcpy(&v, bytes, sizeof v);
  const bool ascii = (v & 0x8080808080808080ULL) == 0;
  // Subtracting one from each byte sets the top bit of a zero byte, and ~v keeps it only where
  // that byte's own top bit was clear.
  const bool hasZero = ((v - 0x0101010101010101ULL) & ~v & 0x8080808080808080ULL) != 0;
  return ascii && !hasZero;
}

// Writes a value below 0x10000 as three bytes, e.g. 0x20AC as E2 82 AC. ToModifiedUtf8 also writes
// surrogate values with it.
char* PutThreeBytes(uint32_t value, char* out) {
  *out++ = static_cast<char>(0xE0 | (value >> 12));
  *out++ = static_cast<char>(0x80 | ((value >> 6) & 0x3F));
  *out++ = static_cast<char>(0x80 | (value & 0x3F));
  return out;
}

}  // namespace

// Callers size EncodeUtf8's buffer with this count, so its branches must match EncodeUtf8's
// exactly. A change to one needs the same change to the other.
size_t Utf8Length(const uint16_t* units, size_t count) {
  size_t bytes = 0;
  size_t i = 0;
  while (i < count) {
    uint64_t packed;
    if (i + 4 <= count && FourAsciiUnits(units + i, &packed)) {
      bytes += 4;
      i += 4;
      continue;
    }
    const uint16_t unit = units[i];
    if (unit < 0x80) {
      bytes += 1;
    } else if (unit < 0x800) {
      bytes += 2;
    } else if (IsHighSurrogate(unit) && i + 1 < count && IsLowSurrogate(units[i + 1])) {
      bytes += 4;
      ++i;
    } else if (IsSurrogate(unit)) {
      bytes += 1;  // '?'
    } else {
      bytes += 3;
    }
    ++i;
  }
  return bytes;
}

char* EncodeUtf8(const uint16_t* units, size_t count, char* out) {
  size_t i = 0;
  while (i < count) {
    uint64_t packed;
    if (i + 4 <= count && FourAsciiUnits(units + i, &packed)) {
      for (size_t k = 0; k < 4; ++k) *out++ = static_cast<char>(units[i + k]);
      i += 4;
      continue;
    }
    const uint16_t unit = units[i];
    if (unit < 0x80) {
      *out++ = static_cast<char>(unit);
    } else if (unit < 0x800) {
      *out++ = static_cast<char>(0xC0 | (unit >> 6));
      *out++ = static_cast<char>(0x80 | (unit & 0x3F));
    } else if (IsHighSurrogate(unit) && i + 1 < count && IsLowSurrogate(units[i + 1])) {
      // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written as F0 9F 98 80.
      const uint32_t code = 0x10000 + ((static_cast<uint32_t>(unit) - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      *out++ = static_cast<char>(0xF0 | (code >> 18));
      *out++ = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      *out++ = static_cast<char>(0x80 | (code & 0x3F));
      ++i;
    } else if (IsSurrogate(unit)) {
      *out++ = '?';  // what getBytes writes for a surrogate without its partner
    } else {
      out = PutThreeBytes(unit, out);
    }
    ++i;
  }
  return out;
}

VmTextForm ClassifyForVm(std::string_view bytes) {
  const size_t n = bytes.size();
  const char* s = bytes.data();
  bool supplementary = false;
  size_t i = 0;
  while (i < n) {
    if (i + 8 <= n && EightPlainAsciiBytes(s + i)) {
      i += 8;
      continue;
    }
    const auto lead = static_cast<uint8_t>(s[i]);
    // NewStringUTF stops at a zero byte, so text holding one must go through the decoder.
    if (lead == 0) return VmTextForm::kNeedsUtf8Decoder;
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // Well-formed sequences only: no overlong forms, no surrogates, nothing
    // above U+10FFFF (the second byte's range rules them out).
    size_t length = 0;
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
    // For example, ED A0 80 would be the surrogate U+D800, so after ED the second byte may be at
    // most 9F. Leads 80 to C1 and F5 upward reach the else branch.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead == 0xE0) {
      length = 3;
      low = 0xA0;
    } else if (lead == 0xED) {
      length = 3;
      high = 0x9F;
    } else if (lead >= 0xE1 && lead <= 0xEF) {
      length = 3;
    } else if (lead == 0xF0) {
      length = 4;
      low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      length = 4;
    } else if (lead == 0xF4) {
      length = 4;
      high = 0x8F;
    } else {
      return VmTextForm::kNeedsUtf8Decoder;
    }
    // This also keeps s[i + 1] and the later reads inside the bytes when a sequence is cut off at
    // the end.
    if (n - i < length) return VmTextForm::kNeedsUtf8Decoder;
    const auto second = static_cast<uint8_t>(s[i + 1]);
    if (second < low || second > high) return VmTextForm::kNeedsUtf8Decoder;
    for (size_t k = 2; k < length; ++k) {
      if ((static_cast<uint8_t>(s[i + k]) & 0xC0) != 0x80) return VmTextForm::kNeedsUtf8Decoder;
    }
    supplementary = supplementary || length == 4;
    i += length;
  }
  return supplementary ? VmTextForm::kSupplementary : VmTextForm::kModifiedUtf8;
}

std::string ToModifiedUtf8(std::string_view bytes) {
  size_t sequences = 0;
  // Each lead byte from F0 starts a four-byte sequence that becomes six bytes, two more.
  // Continuation bytes are below C0 and never counted.
  for (char byte : bytes) sequences += static_cast<uint8_t>(byte) >= 0xF0 ? 1 : 0;
  std::string result(bytes.size() + 2 * sequences, '\0');
  char* out = result.data();
  for (size_t i = 0; i < bytes.size();) {
    const auto lead = static_cast<uint8_t>(bytes[i]);
    if (lead < 0xF0) {
      *out++ = bytes[i++];
      continue;
    }
    const uint32_t code = (static_cast<uint32_t>(lead & 0x07) << 18) |
                          (static_cast<uint32_t>(bytes[i + 1] & 0x3F) << 12) |
                          (static_cast<uint32_t>(bytes[i + 2] & 0x3F) << 6) |
                          static_cast<uint32_t>(bytes[i + 3] & 0x3F);
    // Example: U+1F600 gives offset 0xF600, hence D83D and DE00, written as ED A0 BD and ED B8 80.
    const uint32_t offset = code - 0x10000;
    out = PutThreeBytes(0xD800 + (offset >> 10), out);
    out = PutThreeBytes(0xDC00 + (offset & 0x3FF), out);
    i += 4;
  }
  return result;
}

}  // namespace pemrix::tokenizer
