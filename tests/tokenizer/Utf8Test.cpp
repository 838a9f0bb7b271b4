// The text conversions of Utf8.h called directly: UTF-16 units to the bytes
// String.getBytes("UTF-8") gives, and which UTF-8 the VM's NewStringUTF may
// read (and how supplementary characters are rewritten for it).
#include "Utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using pemrix::tokenizer::ClassifyForVm;
using pemrix::tokenizer::EncodeUtf8;
using pemrix::tokenizer::kMaxUtf8BytesPerUnit;
using pemrix::tokenizer::ToModifiedUtf8;
using pemrix::tokenizer::Utf8Length;
using pemrix::tokenizer::VmTextForm;

// Builds a buffer of kMaxUtf8BytesPerUnit bytes per unit, lets EncodeUtf8 write into it, and trims
// it at the end pointer EncodeUtf8 returns. The result holds only the bytes the encoder wrote.
std::string Encode(const std::vector<uint16_t>& units) {
  std::string out(units.size() * kMaxUtf8BytesPerUnit, '\x7f');
  const char* end = EncodeUtf8(units.data(), units.size(), out.data());
  out.resize(static_cast<size_t>(end - out.data()));
  return out;
}

// A unit's three-byte form, as modified UTF-8 writes every unit from U+0800 up.
std::string ThreeByteForm(uint16_t unit) {
  // Puts the top four bits after 0xE0, the middle six after 0x80, and the low six after 0x80. For
  // example, 0xD83D gives ED A0 BD, the first half of the expected output in
  // SupplementaryCharactersBecomeTheirTwoSurrogates.
  return {static_cast<char>(0xE0 | (unit >> 12)), static_cast<char>(0x80 | ((unit >> 6) & 0x3F)),
          static_cast<char>(0x80 | (unit & 0x3F))};
}

// Turns each byte of the string into one unit, so the test tables can write ASCII runs as
// literals.
std::vector<uint16_t> Ascii(const std::string& text) { return {text.begin(), text.end()}; }

// Joins the parts in the order given, so tables can put ASCII runs on either side of a special
// unit.
std::vector<uint16_t> Join(std::initializer_list<std::vector<uint16_t>> parts) {
  std::vector<uint16_t> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// One encoder case: the input units and the exact bytes expected from them.
struct EncodeCase {
  const char* what;
  std::vector<uint16_t> units;
  // The cases include U+0000 as a real zero byte and '?' for each unpaired surrogate.
  std::string bytes;  // what getBytes("UTF-8") gives
};

// Checks each case twice: the bytes EncodeUtf8 writes, and the count Utf8Length predicts, so the
// two functions must agree. For example, 0xE9 gives C3 A9 and a length of 2. ASCII runs of
// different lengths, with a non-ASCII unit placed among them, test both the fast ASCII path and
// its remainder.
TEST(LexbridgeUtf8, UnitsBecomeWhatGetBytesGives) {
  const std::vector<EncodeCase> cases = {
      {"nothing", {}, ""},
      {"ASCII shorter than one step", Ascii("abc"), "abc"},
      {"ASCII over several steps and a rest", Ascii("The choir plays."), "The choir plays."},
      {"U+0000 is a zero byte", {'a', 0, 'b'}, std::string("a\0b", 3)},
      {"U+0000 inside a run of ASCII", Join({Ascii("abcd"), {0}, Ascii("efgh")}), std::string("abcd\0efgh", 9)},
      {"two-byte characters", {0xE9, 0x7FF}, "\xC3\xA9\xDF\xBF"},
      {"three-byte characters", {0x800, 0xD55C, 0xFFFF}, "\xE0\xA0\x80\xED\x95\x9C\xEF\xBF\xBF"},
      {"a pair is one four-byte character", {0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
      {"the last character, U+10FFFF", {0xDBFF, 0xDFFF}, "\xF4\x8F\xBF\xBF"},
      {"a pair after three ASCII units", Join({Ascii("abc"), {0xD834, 0xDD1E}}), "abc\xF0\x9D\x84\x9E"},
      {"a high surrogate at the end is '?'", Join({Ascii("ab"), {0xD800}}), "ab?"},
      {"a high surrogate before ASCII is '?'", {0xD800, 'x'}, "?x"},
      {"a low surrogate alone is '?'", {'x', 0xDC00, 'y'}, "x?y"},
      {"a reversed pair is two '?'", {0xDC00, 0xD800}, "??"},
      {"two highs and a low: '?' then the pair", {0xD83D, 0xD83D, 0xDE00}, "?\xF0\x9F\x98\x80"},
      {"a Latin-1 character inside a step of ASCII", {'a', 'b', 0xE9, 'c', 'd', 'e', 'f', 'g'}, "ab\xC3\xA9" "cdefg"},
  };
  // The message on each check names the case, so a failure shows which input broke.
  for (const EncodeCase& c : cases) {
    EXPECT_EQ(Encode(c.units), c.bytes) << c.what;
    EXPECT_EQ(Utf8Length(c.units.data(), c.units.size()), c.bytes.size()) << c.what;
  }
}

// One classification case: the bytes and the VmTextForm expected for them.
struct ClassifyCase {
  const char* what;
  std::string bytes;
  VmTextForm form;
};

// Only well-formed UTF-8 made of one-, two- and three-byte forms, with no zero byte, is
// kModifiedUtf8. A well-formed four-byte form makes the text kSupplementary. Anything else is
// kNeedsUtf8Decoder, including C0 80, the overlong way modified UTF-8 writes U+0000, and a lone
// byte such as F0.
TEST(LexbridgeUtf8, OnlyWellFormedTextWithoutZeroBytesGoesToNewStringUtf) {
  const std::vector<ClassifyCase> cases = {
      {"empty", "", VmTextForm::kModifiedUtf8},
      {"ASCII over several steps", "The choir plays a waltz.", VmTextForm::kModifiedUtf8},
      {"two- and three-byte characters", "Caf\xC3\xA9 \xED\x95\x9C \xEF\xBF\xBF", VmTextForm::kModifiedUtf8},
      {"the last character before the surrogates", "\xED\x9F\xBF", VmTextForm::kModifiedUtf8},
      {"a four-byte character", "x \xF0\x9F\x98\x80", VmTextForm::kSupplementary},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", VmTextForm::kSupplementary},
      {"a zero byte", std::string("a\0b", 3), VmTextForm::kNeedsUtf8Decoder},
      {"a zero byte after a run of ASCII", std::string("abcdefghi\0", 10), VmTextForm::kNeedsUtf8Decoder},
      {"U+0000 as modified UTF-8 writes it (overlong)", "a\xC0\x80", VmTextForm::kNeedsUtf8Decoder},
      {"an overlong two-byte form", "\xC1\xBF", VmTextForm::kNeedsUtf8Decoder},
      {"an overlong three-byte form", "\xE0\x9F\xBF", VmTextForm::kNeedsUtf8Decoder},
      {"an overlong four-byte form", "\xF0\x8F\xBF\xBF", VmTextForm::kNeedsUtf8Decoder},
      {"an encoded surrogate", "\xED\xA0\xBD\xED\xB8\x80", VmTextForm::kNeedsUtf8Decoder},
      {"above U+10FFFF", "\xF4\x90\x80\x80", VmTextForm::kNeedsUtf8Decoder},
      {"a lead byte that never starts a character", "\xF5\x80\x80\x80", VmTextForm::kNeedsUtf8Decoder},
      {"a continuation byte alone", "ab\x80", VmTextForm::kNeedsUtf8Decoder},
      {"a sequence cut at the end", "ab\xE2\x82", VmTextForm::kNeedsUtf8Decoder},
      {"a four-byte sequence cut at the end", "\xF0\x9F\x98", VmTextForm::kNeedsUtf8Decoder},
      {"a sequence broken by ASCII", "\xE2\x82x", VmTextForm::kNeedsUtf8Decoder},
      {"a byte piece of a byte-fallback model", "\xF0", VmTextForm::kNeedsUtf8Decoder},
  };
  // ClassifyForVm gets the bytes as a std::string, so embedded zero bytes reach it.
  for (const ClassifyCase& c : cases) {
    EXPECT_EQ(ClassifyForVm(c.bytes), c.form) << c.what;
  }
}

// Each four-byte character becomes two three-byte surrogate forms, and other bytes are copied
// unchanged. For example, F0 9F 98 80 (U+1F600) becomes the surrogates D83D and DE00, written as
// ED A0 BD ED B8 80.
TEST(LexbridgeUtf8, SupplementaryCharactersBecomeTheirTwoSurrogates) {
  EXPECT_EQ(ToModifiedUtf8("\xF0\x9F\x98\x80"), "\xED\xA0\xBD\xED\xB8\x80");
  EXPECT_EQ(ToModifiedUtf8("a\xF0\x9F\x98\x80" "b\xC3\xA9"), "a\xED\xA0\xBD\xED\xB8\x80" "b\xC3\xA9");
  EXPECT_EQ(ToModifiedUtf8("\xF4\x8F\xBF\xBF\xF0\x90\x80\x80"), "\xED\xAF\xBF\xED\xBF\xBF\xED\xA0\x80\xED\xB0\x80");
}

// Every character the other way round: its getBytes form is text NewStringUTF
// reads as that same character (after the rewrite for supplementary ones).
TEST(LexbridgeUtf8, EveryCharacterRoundTrips) {
  // Starts at 1 because U+0000 encodes as a zero byte, which classifies as kNeedsUtf8Decoder. The
  // surrogate range is skipped because a lone surrogate encodes as '?'.
  for (uint32_t code = 1; code <= 0xFFFF; ++code) {
    if (code >= 0xD800 && code <= 0xDFFF) continue;
    const std::string bytes = Encode({static_cast<uint16_t>(code)});
    ASSERT_EQ(ClassifyForVm(bytes), VmTextForm::kModifiedUtf8) << std::hex << code;
  }
  for (uint32_t code = 0x10000; code <= 0x10FFFF; ++code) {
    // Splits code minus 0x10000 into a high ten bits and a low ten bits. For example, 0x1F600
    // gives 0xF600, so high is 0xD800 + 0x3D = 0xD83D and low is 0xDC00 + 0x200 = 0xDE00.
    const auto high = static_cast<uint16_t>(0xD800 + ((code - 0x10000) >> 10));
    const auto low = static_cast<uint16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
    const std::string bytes = Encode({high, low});
    // Every valid pair must become exactly one four-byte form, never two '?'.
    ASSERT_EQ(bytes.size(), 4u) << std::hex << code;
    ASSERT_EQ(ClassifyForVm(bytes), VmTextForm::kSupplementary) << std::hex << code;
    // Modified UTF-8 writes each surrogate as a three-byte form of its own.
    ASSERT_EQ(ToModifiedUtf8(bytes), ThreeByteForm(high) + ThreeByteForm(low))
        << std::hex << code;
  }
}

}  // namespace
