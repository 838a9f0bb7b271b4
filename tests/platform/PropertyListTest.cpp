// Property lists: the three readable formats, the two written ones, and input
// that is no property list, which must give an error and never a crash.
#include <Platform/NSPropertyListSerialization.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace {

using Dictionary = PropertyList::Dictionary;
using Array = PropertyList::Array;
using Data = PropertyList::Data;

// Collects the three outputs of one read. The format starts as NSPropertyListFormat(0) so it has a
// defined value before the call fills it in.
struct ReadResult {
    std::optional<PropertyList> value;
    NSErrorPtr error;
    NSPropertyListFormat format = NSPropertyListFormat(0);
};

// Reads with the immutable option and passes the format and error as out-parameters into the
// result.
ReadResult read(std::span<const uint8_t> bytes) {
    ReadResult result;
    result.value = NSPropertyListSerialization::propertyListWithData(bytes, NSPropertyListImmutable, &result.format,
                                                                     &result.error);
    return result;
}

// Views the text's own characters as bytes without copying them. This is only valid while the
// string_view's storage lives, which covers the whole call.
ReadResult read(std::string_view text) { return read({reinterpret_cast<const uint8_t*>(text.data()), text.size()}); }

// Always passes 0 options. The error defaults to nullptr for callers that only check whether the
// write succeeded.
std::optional<NSData> write(const PropertyList& value, NSPropertyListFormat format, NSErrorPtr* error = nullptr) {
    return NSPropertyListSerialization::dataWithPropertyList(value, format, 0, error);
}

// Copies the bytes into a string so tests can use substr and find on them.
std::string textOf(const NSData& data) { return {data.begin(), data.end()}; }

// Builds a Dictionary from a braced list, so nested dictionaries can be written inline in the
// parameter tables.
Dictionary dictionaryOf(std::initializer_list<std::pair<const std::string, PropertyList>> members) {
    return Dictionary(members);
}

// Nested arrays `depth` deep, innermost empty.
PropertyList nestedArrays(size_t depth) {
    // The loop wraps the value depth - 1 times: depth 1 gives (), and depth 3 gives ((())).
    PropertyList value = Array{};
    for (size_t i = 1; i < depth; ++i) value = Array{value};
    return value;
}

// A binary property list of `depth` arrays, each holding the next, written
// by hand: libplist itself cannot write one this deep.
NSData deepBinary(uint32_t depth) {
    // offsets[i] records where object i starts; the table written after the objects lists them in
    // that order.
    NSData data = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<uint32_t> offsets;
    // Writes big-endian, most significant byte first: 258 becomes 00 00 01 02.
    const auto put32 = [&](uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8) data.push_back(uint8_t(value >> shift));
    };
    // Every object except the last is one marker byte followed by the 4-byte index of the next
    // object. For depth 3, object 0 sits at 8, object 1 at 13, object 2 (one byte) at 18, and the
    // table at 19.
    for (uint32_t i = 0; i < depth; ++i) {
        offsets.push_back(uint32_t(data.size()));
        if (i + 1 < depth) {
            data.push_back(0xA1);
            put32(i + 1);
        } else {
            data.push_back(0xA0);
        }
    }
    // The offset table starts right after the last object.
    const auto tableOffset = uint32_t(data.size());
    for (const uint32_t offset : offsets) put32(offset);
    data.insert(data.end(), 6, 0);
    data.push_back(4); // offset size
    data.push_back(4); // reference size
    // Three big-endian 64-bit values: the object count, the index of the top object (0), and where
    // the offset table starts.
    for (const uint64_t value : {uint64_t(depth), uint64_t(0), uint64_t(tableOffset)})
        for (int shift = 56; shift >= 0; shift -= 8) data.push_back(uint8_t(value >> shift));
    return data;
}

} // namespace

// ---- The older text format ------------------------------------------------

struct OldStyleCase {
    const char* name;
    std::string text;
    PropertyList expected;
};

// gtest uses PrintTo to show a parameter in its output, so a failing case is shown by its name
// rather than by its bytes.
void PrintTo(const OldStyleCase& c, std::ostream* out) { *out << c.name; }

class OldStyleReadTest : public testing::TestWithParam<OldStyleCase> {};

// Any old-style text that reads correctly must also report the OpenStep format.
TEST_P(OldStyleReadTest, ReadsTheValue) {
    const ReadResult result = read(GetParam().text);
    ASSERT_TRUE(result.value) << (result.error ? result.error->localizedDescription : "no error");
    EXPECT_EQ(*result.value, GetParam().expected);
    EXPECT_EQ(result.format, NSPropertyListOpenStepFormat);
}

// Scalars in this format are always strings (n = 12 reads as "12"). Octal \101 gives 'A', \U00e9
// gives the UTF-8 bytes C3 A9, an unknown escape such as \x gives the character itself, and a
// surrogate pair joins into one four-byte character. The name lambda turns each case name into the
// test's name, so every name must be unique.
INSTANTIATE_TEST_SUITE_P(
    PropertyList, OldStyleReadTest,
    testing::Values(
        OldStyleCase{"Dictionary", "{ a = b; }", dictionaryOf({{"a", "b"}})},
        OldStyleCase{"EveryScalarIsAString", "{ \"key with space\" = \"value\"; n = 12; }",
                     dictionaryOf({{"key with space", "value"}, {"n", "12"}})},
        OldStyleCase{"LaterDuplicateWins", "{a=1;a=2;}", dictionaryOf({{"a", "2"}})},
        OldStyleCase{"ArrayOfEveryKind", "( a, \"b\", <0fbd>, (), {} )",
                     Array{"a", "b", Data{0x0F, 0xBD}, Array{}, Dictionary{}}},
        OldStyleCase{"TrailingComma", "( a, b, )", Array{"a", "b"}},
        OldStyleCase{"Nested", "{ a = { b = ( c, { d = e; } ); }; }",
                     dictionaryOf({{"a", dictionaryOf({{"b", Array{"c", dictionaryOf({{"d", "e"}})}}})}})},
        OldStyleCase{"Escapes", R"("n\n t\t q\" b\\ o\101 u\U00e9 x\x")", "n\n t\t q\" b\\ oA u\xC3\xA9 xx"},
        OldStyleCase{"SurrogatePair", R"("\UD83D\UDE00")", "\xF0\x9F\x98\x80"},
        OldStyleCase{"SingleQuotes", "'single'", "single"},
        OldStyleCase{"UTF8InQuotes", "\"gr\xC3\xBCn\"", "gr\xC3\xBCn"},
        OldStyleCase{"DataWithSpaces", "<0F bd 77\n1f>", Data{0x0F, 0xBD, 0x77, 0x1F}},
        OldStyleCase{"EmptyData", "<>", Data{}},
        OldStyleCase{"BareString", "  hello/world:1.5-$_ ", "hello/world:1.5-$_"},
        OldStyleCase{"Comments", "// first\n{ /* inner */ a = b; // after\n}", dictionaryOf({{"a", "b"}})},
        OldStyleCase{"EmptyContainers", "{}", Dictionary{}}),
    [](const auto& info) { return info.param.name; });

// A string in single quotes can hold double quotes without escaping them.
TEST(PropertyList, OldStyleSingleQuotesHoldTheOtherQuote) {
    const ReadResult result = read("'say \"hi\"'");
    ASSERT_TRUE(result.value);
    EXPECT_EQ(*result.value, PropertyList("say \"hi\""));
}

struct MalformedCase {
    const char* name;
    std::string text;
    // The test matches this as a substring of the error description, not as the whole description.
    const char* expectedFault; // part of the error description
};

void PrintTo(const MalformedCase& c, std::ostream* out) { *out << c.name; }

class MalformedOldStyleTest : public testing::TestWithParam<MalformedCase> {};

// Every malformed input must give no value and an error in the Cocoa domain with the corrupt-read
// code.
TEST_P(MalformedOldStyleTest, GivesAnErrorNamingTheFault) {
    const ReadResult result = read(GetParam().text);
    EXPECT_FALSE(result.value);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->domain, NSCocoaErrorDomain);
    EXPECT_EQ(result.error->code, NSPropertyListReadCorruptError);
    EXPECT_NE(result.error->localizedDescription.find(GetParam().expectedFault), std::string::npos)
        << result.error->localizedDescription;
}

INSTANTIATE_TEST_SUITE_P(
    PropertyList, MalformedOldStyleTest,
    testing::Values(
        MalformedCase{"Empty", "", "no data"},
        MalformedCase{"OnlySpace", " \n\t", "no data"},
        MalformedCase{"UnterminatedString", "\"abc", "unterminated quoted string, opened on line 1"},
        MalformedCase{"UnterminatedStringInDictionary", "{\n a = \"b; }", "unterminated quoted string, opened on line 2"},
        MalformedCase{"UnterminatedEscape", "\"abc\\", "unterminated"},
        MalformedCase{"OddHexDigits", "<0fb>", "odd number of hexadecimal digits"},
        MalformedCase{"NonHexInData", "<0fzz>", "not a hexadecimal digit"},
        MalformedCase{"UnterminatedData", "<0f", "data without its closing '>'"},
        MalformedCase{"MissingSemicolon", "{ a = b }", "';' expected"},
        MalformedCase{"MissingEquals", "{ a b; }", "'=' expected"},
        MalformedCase{"MissingKey", "{ = b; }", "dictionary key expected"},
        MalformedCase{"ContainerAsKey", "{ (a) = b; }", "dictionary key expected"},
        MalformedCase{"MissingComma", "( a b )", "',' or ')' expected"},
        MalformedCase{"UnterminatedArray", "( a, b", "array without its closing ')'"},
        MalformedCase{"UnterminatedDictionary", "{ a = b;", "dictionary without its closing '}'"},
        MalformedCase{"NestingWithoutEnd", std::string(200, '{'), "dictionary key expected"},
        MalformedCase{"ArraysWithoutEnd", std::string(200, '('), "array without its closing ')'"},
        MalformedCase{"NestingTooDeep", std::string(100000, '('), "nested deeper than 512 levels"},
        MalformedCase{"UnterminatedComment", "/* never ends", "unterminated comment"},
        MalformedCase{"JunkAfterValue", "a b", "unexpected text after the property list"},
        MalformedCase{"UnexpectedCharacter", "{ a = ; }", "unexpected character ';'"},
        MalformedCase{"ControlCharacter", std::string("\x01", 1), "unexpected character 0x01"},
        MalformedCase{"NulCharacter", std::string("(a,\0)", 5), "unexpected character 0x00"},
        MalformedCase{"LoneSurrogate", R"("\UD83D")", "lone UTF-16 surrogate"},
        MalformedCase{"LoneLowSurrogate", R"("\UDE00")", "lone UTF-16 surrogate"},
        MalformedCase{"InvalidUTF8", "\"\xFF\"", "not valid UTF-8"},
        MalformedCase{"EscapeWithoutDigits", R"("\Uzz")", "without hexadecimal digits"},
        MalformedCase{"LineOfFault", "{\n a = b;\n c = d\n}", "';' expected after dictionary value on line 4"}),
    [](const auto& info) { return info.param.name; });

// The same 512-level limit holds when reading old-style text and when writing and reading back
// binary and XML; 513 levels are refused, and a refused write reports the write-invalid code.
TEST(PropertyList, NestingIsBoundedAtTheSameDepthInEveryFormat) {
    // arrays(2) gives "(())".
    const auto arrays = [](size_t depth) { return std::string(depth, '(') + std::string(depth, ')'); };
    EXPECT_TRUE(read(arrays(512)).value);
    EXPECT_FALSE(read(arrays(513)).value);

    for (const NSPropertyListFormat format : {NSPropertyListBinaryFormat_v1_0, NSPropertyListXMLFormat_v1_0}) {
        const std::optional<NSData> deepest = write(nestedArrays(512), format);
        ASSERT_TRUE(deepest) << format;
        const ReadResult back = read(*deepest);
        ASSERT_TRUE(back.value) << format;
        EXPECT_EQ(*back.value, nestedArrays(512));
        NSErrorPtr error;
        EXPECT_FALSE(write(nestedArrays(513), format, &error)) << format;
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, NSPropertyListWriteInvalidError);
    }

    // Deeper input than libplist could take apart on a thread's stack.
    const std::string xml = "<plist version=\"1.0\">" + std::string() + [] {
        std::string nested;
        for (int i = 0; i < 200000; ++i) nested += "<dict><key>a</key>";
        nested += "<true/>";
        for (int i = 0; i < 200000; ++i) nested += "</dict>";
        return nested;
    }() + "</plist>";
    const ReadResult deepXML = read(xml);
    EXPECT_FALSE(deepXML.value);
    ASSERT_TRUE(deepXML.error);
    EXPECT_NE(deepXML.error->localizedDescription.find("nested deeper"), std::string::npos);

    // 512 hand-written binary levels still read, which ties the binary limit to the same depth as
    // the other formats.
    EXPECT_TRUE(read(deepBinary(512)).value);
    const ReadResult deepBin = read(deepBinary(200000));
    EXPECT_FALSE(deepBin.value);
    ASSERT_TRUE(deepBin.error);
    EXPECT_NE(deepBin.error->localizedDescription.find("nested deeper"), std::string::npos);
}

TEST(PropertyList, BinaryThatRefersToItselfIsRefused) {
    NSData looped = deepBinary(3);
    // Object 0 takes bytes 8 to 12 and object 1 starts at 13, so 8 + 5 + 1 + 3 = 17 is the low
    // byte of object 1's reference. That byte held 2, and setting it to 0 makes the reference
    // point to object 0.
    looped[8 + 5 + 1 + 3] = 0; // the second array now refers back to the first
    const ReadResult result = read(looped);
    EXPECT_FALSE(result.value);
    ASSERT_TRUE(result.error);
    EXPECT_NE(result.error->localizedDescription.find("holds itself"), std::string::npos);
}

// Object i is an array holding object i+1 twice: 40 small objects expand to
// 2^40 values.
TEST(PropertyList, BinaryThatExpandsBeyondReasonIsRefused) {
    NSData doubled = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<uint8_t> offsets;
    for (uint8_t i = 0; i < 40; ++i) {
        // Each object is one byte at most, so offsets fit in a byte: the table starts at 8 + 39 *
        // 3 + 1 = 126.
        offsets.push_back(uint8_t(doubled.size()));
        if (i + 1 < 40) {
            doubled.insert(doubled.end(), {0xA2, uint8_t(i + 1), uint8_t(i + 1)});
        } else {
            doubled.push_back(0xA0);
        }
    }
    const auto table = uint8_t(doubled.size());
    doubled.insert(doubled.end(), offsets.begin(), offsets.end());
    doubled.insert(doubled.end(), 6, 0);
    // Offset size and reference size are both one byte, matching the single-byte offsets and
    // references written above.
    doubled.insert(doubled.end(), {1, 1});
    for (const uint64_t value : {uint64_t(40), uint64_t(0), uint64_t(table)})
        for (int shift = 56; shift >= 0; shift -= 8) doubled.push_back(uint8_t(value >> shift));
    const ReadResult result = read(doubled);
    EXPECT_FALSE(result.value);
    ASSERT_TRUE(result.error);
    EXPECT_NE(result.error->localizedDescription.find("expanding to more than 64 MiB"), std::string::npos)
        << result.error->localizedDescription;

    // The same shape ten levels deep is only a thousand values, and fine.
    doubled[offsets[10]] = 0xA0;
    const ReadResult small = read(doubled);
    ASSERT_TRUE(small.value) << (small.error ? small.error->localizedDescription : "");
}

// libplist would abort the process on these strings; they are refused first.
TEST(PropertyList, StringsHoldingNulAreRefusedNotFatal) {
    // {"k": "a\0"} with the value as UTF-16, and a UTF-16 key holding U+0000.
    const auto binaryWith = [](std::vector<uint8_t> key, std::vector<uint8_t> value) {
        // Object 0 at offset 8 is the dictionary, with its key as reference 1 and its value as
        // reference 2.
        NSData data = {'b', 'p', 'l', 'i', 's', 't', '0', '0', 0xD1, 1, 2};
        const auto keyOffset = uint8_t(data.size());
        data.insert(data.end(), key.begin(), key.end());
        const auto valueOffset = uint8_t(data.size());
        data.insert(data.end(), value.begin(), value.end());
        const auto table = uint8_t(data.size());
        // The offset table lists the dictionary at 8, then the key and the value where they were
        // placed.
        data.insert(data.end(), {8, keyOffset, valueOffset});
        data.insert(data.end(), 6, 0);
        data.insert(data.end(), {1, 1});
        for (const uint64_t v : {uint64_t(3), uint64_t(0), uint64_t(table)})
            for (int shift = 56; shift >= 0; shift -= 8) data.push_back(uint8_t(v >> shift));
        return data;
    };
    // According to the expected result, the UTF-16 value holds two units and reads as "ab".
    const NSData fine = binaryWith({0x51, 'k'}, {0x62, 0, 'a', 0, 'b'});
    const ReadResult good = read(fine);
    ASSERT_TRUE(good.value) << (good.error ? good.error->localizedDescription : "");
    Dictionary expected;
    expected.emplace("k", "ab");
    EXPECT_EQ(*good.value, PropertyList(expected));

    // The first bad case has a value whose second UTF-16 unit is zero; the second has a key whose
    // only unit is zero. Both must be refused with an error naming NUL.
    for (const NSData& bad : {binaryWith({0x51, 'k'}, {0x62, 0, 'a', 0, 0}), binaryWith({0x61, 0, 0}, {0x51, 'v'})}) {
        const ReadResult result = read(bad);
        EXPECT_FALSE(result.value);
        ASSERT_TRUE(result.error);
        EXPECT_NE(result.error->localizedDescription.find("NUL"), std::string::npos);
    }
    using namespace std::string_literals;
    // The s suffix makes a std::string whose size counts the embedded \0. A plain literal
    // converted to string_view would stop at the NUL.
    const ReadResult xml = read("<plist version=\"1.0\"><dict><key>k</key><string>a\0b</string></dict></plist>"s);
    EXPECT_FALSE(xml.value);
    ASSERT_TRUE(xml.error);
    EXPECT_NE(xml.error->localizedDescription.find("NUL"), std::string::npos);

    // An ASCII string with NUL ends there, as libplist reads it.
    const ReadResult ascii = read(binaryWith({0x51, 'k'}, {0x53, 'a', 0, 'b'}));
    ASSERT_TRUE(ascii.value);
}

// ---- libplist formats -------------------------------------------------------

namespace {

// Covers every value kind along with its edges: the int64 limits, a float widened to double, empty
// strings, data and containers, and nested containers.
PropertyList everyKind() {
    Dictionary inner;
    inner.emplace("empty", Dictionary{});
    inner.emplace("list", Array{1, "two", 3.5, false, Array{}});
    Dictionary top;
    top.emplace("string", "text with \xC3\xBC and \xE2\x82\xAC");
    top.emplace("emptyString", "");
    top.emplace("integer", -5);
    top.emplace("smallest", std::numeric_limits<int64_t>::min());
    top.emplace("largest", std::numeric_limits<int64_t>::max());
    top.emplace("real", 0.1);
    top.emplace("float", double(0.1f));
    top.emplace("true", true);
    top.emplace("false", false);
    top.emplace("date", PropertyList::Date{725846400.0});
    top.emplace("data", Data{0, 1, 2, 0xFF});
    top.emplace("emptyData", Data{});
    top.emplace("inner", std::move(inner));
    return top;
}

} // namespace

// Each format must read back equal to what was written, and the read must report the format it was
// written in.
TEST(PropertyList, BinaryAndXMLRoundTripEveryKind) {
    for (const NSPropertyListFormat format : {NSPropertyListBinaryFormat_v1_0, NSPropertyListXMLFormat_v1_0}) {
        NSErrorPtr error;
        const std::optional<NSData> data = write(everyKind(), format, &error);
        ASSERT_TRUE(data) << (error ? error->localizedDescription : "");
        if (format == NSPropertyListBinaryFormat_v1_0)
            EXPECT_EQ(textOf(*data).substr(0, 8), "bplist00");
        else
            EXPECT_NE(textOf(*data).find("<plist version=\"1.0\">"), std::string::npos);
        const ReadResult back = read(*data);
        ASSERT_TRUE(back.value) << (back.error ? back.error->localizedDescription : "");
        EXPECT_EQ(*back.value, everyKind()) << format;
        EXPECT_EQ(back.format, format);
    }
}

TEST(PropertyList, WritingTheSameValueGivesTheSameBytes) {
    // Compares the two optionals, so two failed writes would also compare equal; the other tests
    // check that this write succeeds.
    EXPECT_EQ(write(everyKind(), NSPropertyListBinaryFormat_v1_0), write(everyKind(), NSPropertyListBinaryFormat_v1_0));
}

TEST(PropertyList, NonFiniteRealsSurviveTheBinaryFormat) {
    const Array reals{std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                      -std::numeric_limits<double>::infinity()};
    const std::optional<NSData> data = write(reals, NSPropertyListBinaryFormat_v1_0);
    ASSERT_TRUE(data);
    const ReadResult back = read(*data);
    ASSERT_TRUE(back.value && back.value->array() && back.value->array()->size() == 3);
    // NaN never equals itself, so it is checked with isnan instead of EXPECT_EQ.
    EXPECT_TRUE(std::isnan(*(*back.value->array())[0].real()));
    EXPECT_EQ(*(*back.value->array())[1].real(), std::numeric_limits<double>::infinity());
    EXPECT_EQ(*(*back.value->array())[2].real(), -std::numeric_limits<double>::infinity());
}

// Entities are decoded (&amp; gives &), and the base64 in <data> gives the bytes 00 01 02 FF, as
// expected below.
TEST(PropertyList, ReadsXMLWrittenByHand) {
    const ReadResult result = read(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>name</key><string>Bright &amp; warm</string>
	<key>count</key><integer>-12</integer>
	<key>gain</key><real>0.5</real>
	<key>on</key><true/>
	<key>blob</key><data>AAEC/w==</data>
	<key>list</key><array><string>a</string><dict/></array>
</dict>
</plist>
)");
    ASSERT_TRUE(result.value) << (result.error ? result.error->localizedDescription : "");
    EXPECT_EQ(result.format, NSPropertyListXMLFormat_v1_0);
    Dictionary expected;
    expected.emplace("name", "Bright & warm");
    expected.emplace("count", -12);
    expected.emplace("gain", 0.5);
    expected.emplace("on", true);
    expected.emplace("blob", Data{0, 1, 2, 0xFF});
    expected.emplace("list", Array{"a", Dictionary{}});
    EXPECT_EQ(*result.value, PropertyList(expected));
}

// An <integer> holds a sign and 64 bits of magnitude, in the bases the
// reader takes (0x hexadecimal, a leading 0 octal); a value beyond is refused
// naming it instead of being read as another one. Text that is no integer in
// a comment or a CDATA section is not looked at.
TEST(PropertyList, XMLIntegersBeyondSixtyFourBitsAreRefused) {
    const auto xml = [](const std::string& body) {
        return "<?xml version=\"1.0\"?><plist version=\"1.0\"><array>" + body + "</array></plist>";
    };
    struct Case {
        std::string body;
        std::string refused;  // the value named; empty when read
    };
    // 18446744073709551615 (2^64 - 1) and -9223372036854775808 are the outermost values accepted,
    // and one beyond either is refused. The tab and space around -18446744073709551615 are left
    // out of the name. A 100-digit value is named by its first 64 digits followed by "...".
    const std::vector<Case> cases{
        {"<integer>18446744073709551615</integer>", ""},
        {"<integer>-9223372036854775808</integer>", ""},
        {"<integer>0xFFFFFFFFFFFFFFFF</integer>", ""},
        {"<integer>01777777777777777777777</integer>", ""},
        {"<!-- <integer>99999999999999999999</integer> --><integer>1</integer>", ""},
        {"<integer>18446744073709551616</integer>", "18446744073709551616"},
        {"<integer>-9223372036854775809</integer>", "-9223372036854775809"},
        {"<integer>+18446744073709551616</integer>", "+18446744073709551616"},
        {"<integer>0x10000000000000000</integer>", "0x10000000000000000"},
        {"<integer>02000000000000000000000</integer>", "02000000000000000000000"},
        {"<integer>1</integer><integer>\t-18446744073709551615 </integer>", "-18446744073709551615"},
        {"<integer>" + std::string(100, '9') + "</integer>", std::string(64, '9') + "..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const ReadResult result = read(xml(c.body));
        if (c.refused.empty()) {
            EXPECT_TRUE(result.value) << (result.error ? result.error->localizedDescription : "");
            continue;
        }
        EXPECT_FALSE(result.value);
        ASSERT_TRUE(result.error);
        EXPECT_EQ(result.error->localizedDescription,
                  "Cannot read the property list: the integer " + c.refused +
                      " is out of range (-9223372036854775808 to 18446744073709551615)");
    }
}

// A top-level array both writes and reads; there is no top-level dictionary.
TEST(PropertyList, TopLevelNeedNotBeADictionary) {
    const std::optional<NSData> data = write(Array{"a", 1}, NSPropertyListBinaryFormat_v1_0);
    ASSERT_TRUE(data);
    const ReadResult back = read(*data);
    ASSERT_TRUE(back.value);
    EXPECT_FALSE(back.value->dictionary());
    EXPECT_EQ(*back.value, PropertyList(Array{"a", 1}));
}

TEST(PropertyList, WritingRefusesWhatNoPropertyListCanHold) {
    struct Case {
        const char* name;
        PropertyList value;
        NSPropertyListFormat format;
        const char* fault;
    };
    Dictionary withObject;
    withObject.emplace("bank", PropertyList::ForeignObject{"NSURL"});
    Dictionary withNulKey;
    withNulKey.emplace(std::string("a\0b", 3), 1);
    // OpenStep text can be read but never written. A date of 1e12 lies outside the range the
    // writer accepts, and NUL is refused in keys as well as in values.
    const Case cases[] = {
        {"foreign object", withObject, NSPropertyListBinaryFormat_v1_0, "objects of class 'NSURL'"},
        {"foreign object in XML", Array{withObject}, NSPropertyListXMLFormat_v1_0, "objects of class 'NSURL'"},
        {"NUL in a string", std::string("a\0b", 3), NSPropertyListBinaryFormat_v1_0, "NUL"},
        {"NUL in a key", withNulKey, NSPropertyListBinaryFormat_v1_0, "NUL"},
        {"old-style output", Dictionary{}, NSPropertyListOpenStepFormat, "can be read but not written"},
        {"date out of range", PropertyList::Date{1e12}, NSPropertyListBinaryFormat_v1_0, "date"},
    };
    for (const Case& c : cases) {
        NSErrorPtr error;
        EXPECT_FALSE(write(c.value, c.format, &error)) << c.name;
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->domain, NSCocoaErrorDomain) << c.name;
        EXPECT_EQ(error->code, NSPropertyListWriteInvalidError) << c.name;
        EXPECT_NE(error->localizedDescription.find(c.fault), std::string::npos) << error->localizedDescription;
    }
}

TEST(PropertyList, DataThatIsNoPropertyListGivesAnError) {
    // Each case is broken in a different way: a binary header with nothing after it, text after
    // the header, XML with tags left unclosed, and raw control bytes.
    const std::string cases[] = {
        "bplist00",
        "bplist00 this is not a binary property list at all, only text of the right start",
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key></plist>",
        "<plist version=\"1.0\"><array><string>x</array></plist>",
        std::string("\x00\x01\x02\x03", 4),
    };
    for (const std::string& text : cases) {
        const ReadResult result = read(text);
        EXPECT_FALSE(result.value) << text;
        ASSERT_TRUE(result.error) << text;
        EXPECT_FALSE(result.error->localizedDescription.empty());
    }
}

// Damaged copies of valid property lists in each format: every one gives a
// value or an error, and none brings the process down.
TEST(PropertyList, DamagedInputNeverCrashes) {
    std::vector<NSData> seeds = {*write(everyKind(), NSPropertyListBinaryFormat_v1_0),
                                 *write(everyKind(), NSPropertyListXMLFormat_v1_0)};
    const std::string oldStyle = "{ a = ( b, \"c\\n\", <0fbd> ); d = { e = f; }; }";
    seeds.emplace_back(oldStyle.begin(), oldStyle.end());
    // A fixed seed makes the same damage happen on every run, so a failure can be repeated.
    std::mt19937 random(20240501);
    int values = 0, errors = 0;
    for (const NSData& seed : seeds) {
        for (int round = 0; round < 1500; ++round) {
            NSData damaged = seed;
            // Each copy gets 1 to 4 changes: overwrite a byte, erase 1 to 8 bytes (clipped at the
            // end), or insert a byte.
            const int changes = 1 + int(random() % 4);
            // The empty() check stops the loop before a modulo by a size of zero once erasing has
            // removed every byte.
            for (int i = 0; i < changes && !damaged.empty(); ++i) {
                const size_t at = random() % damaged.size();
                switch (random() % 3) {
                case 0: damaged[at] = uint8_t(random()); break;
                case 1: damaged.erase(damaged.begin() + long(at), damaged.begin() + long(std::min(damaged.size(), at + 1 + random() % 8))); break;
                default: damaged.insert(damaged.begin() + long(at), uint8_t(random())); break;
                }
            }
            const ReadResult result = read(damaged);
            // A read must give a value or an error; giving neither fails the test.
            EXPECT_TRUE(result.value || result.error);
            (result.value ? values : errors)++;
        }
    }
    // At least one damaged copy must be refused; how many still read is counted but not checked.
    EXPECT_GT(errors, 0);
}
