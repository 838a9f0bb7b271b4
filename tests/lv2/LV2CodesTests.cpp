// Component codes of LV2 instruments: derived from the plugin's URI and its
// manufacturer name alone, printable, and unique among the installed plugins.
#include "lv2/host/LV2Codes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Spells a code as four characters, high byte first: 0x41424344 gives "ABCD".
std::string text(uint32_t code) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) out += char((code >> shift) & 0xFF);
    return out;
}

// `char` may be signed, so bytes of 0x80 and up also fail, along with space and control bytes.
bool printable(uint32_t code) {
    for (char c : text(code))
        if (c < 0x21 || c > 0x7E) return false;
    return true;
}

struct ManufacturerCase {
    const char* name;
    const char* uri;
    const char* code;
};

TEST(LV2Codes, ManufacturerComesFromTheNameElseTheURIHost) {
    const ManufacturerCase cases[] = {
        {"Robin Gareus", "http://gareus.org/oss/lv2/b_synth", "Robi"},
        {"ZynAddSubFX Team", "http://zynaddsubfx.sourceforge.net", "ZynA"},
        {"x42", "http://x42-plugins.com/x42/x42-eq", "X42_"},
        // Lower-case only would be the platform's own space ('appl').
        {"apple", "http://example.org/a", "Appl"},
        {"", "http://www.example.org/plugins/a", "Exam"},
        {"", "https://user@host.example:8080/a", "Host"},
        {"", "urn:50m30n3:plugins:SO-404", "50m3"},
        // No ASCII letter or digit in the name: the host instead.
        {"\xE6\x97\xA5\xE6\x9C\xAC", "http://jp.example/x", "Jpex"},
        {"", "urn:", "LV2_"},
        {"--", "", "LV2_"},
    };
    for (const auto& c : cases) EXPECT_EQ(text(lv2ManufacturerCode(c.name, c.uri)), c.code) << c.name << " " << c.uri;
}

// The first two characters come from the last URI segment or fragment, or the previous segment
// when the URI ends in '/'. If there is no segment, the host is used. Any other character becomes
// '_'. The last two characters come from a hash.
TEST(LV2Codes, SubtypeIsTheLastSegmentsStartAndAHashOfTheURI) {
    struct Case {
        const char* uri;
        const char* prefix;
    };
    const Case cases[] = {
        {"http://gareus.org/oss/lv2/b_synth", "bs"},
        {"http://drobilla.net/plugins/mda/EPiano", "EP"},
        {"http://gareus.org/oss/lv2/avldrums#BlackPearl", "Bl"},
        {"http://zynaddsubfx.sourceforge.net", "zy"},
        {"http://drobilla.net/plugins/mda/", "md"},
        {"urn:50m30n3:plugins:SO-404", "SO"},
        {"urn:a:-", "__"},
        {"urn:a:b/", "b_"},
        {"", "__"},
    };
    for (const auto& c : cases) {
        const uint32_t code = lv2SubtypeCode(c.uri);
        EXPECT_EQ(text(code).substr(0, 2), c.prefix) << c.uri;
        EXPECT_TRUE(printable(code)) << c.uri;
        EXPECT_EQ(code, lv2SubtypeCode(c.uri)) << c.uri;
    }
    // The same on every machine: pinned values.
    EXPECT_EQ(text(lv2SubtypeCode("http://gareus.org/oss/lv2/b_synth")), "bsVX");
    EXPECT_EQ(text(lv2SubtypeCode("http://drobilla.net/plugins/mda/EPiano")), "EPSm");
    EXPECT_EQ(text(lv2SubtypeCode("urn:sorvane:test:lv2:probe")), "prIE");
    // Plugins whose names start alike still differ.
    EXPECT_NE(lv2SubtypeCode("http://gareus.org/oss/lv2/avldrums#BlackPearl"),
              lv2SubtypeCode("http://gareus.org/oss/lv2/avldrums#BlackPearlMulti"));
}

// Reversing the input only mirrors the output: each URI keeps its codes whatever its position.
TEST(LV2Codes, AssignmentDoesNotDependOnTheOrderOfDiscovery) {
    const std::vector<LV2CodeRequest> forward{{"urn:x:alpha", "Maker"}, {"urn:x:beta", "Maker"}, {"urn:x:gamma", ""}};
    const std::vector<LV2CodeRequest> backward{forward[2], forward[1], forward[0]};
    const auto a = assignLV2Codes(forward);
    const auto b = assignLV2Codes(backward);
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[0], b[2]);
    EXPECT_EQ(a[1], b[1]);
    EXPECT_EQ(a[2], b[0]);
    EXPECT_EQ(a[0], (LV2ComponentCodes{lv2SubtypeCode("urn:x:alpha"), lv2ManufacturerCode("Maker", "urn:x:alpha")}));
}

// Identical requests must collide, so the second is moved to hash attempt 1 but keeps its
// two-letter prefix and its manufacturer.
TEST(LV2Codes, ACollisionMovesTheLaterURIToItsNextHash) {
    // The same URI twice (two bundles declaring one plugin) collides for sure.
    const std::vector<LV2CodeRequest> twice{{"urn:x:same", "Maker"}, {"urn:x:same", "Maker"}};
    const auto codes = assignLV2Codes(twice);
    EXPECT_EQ(codes[0].subtype, lv2SubtypeCode("urn:x:same", 0));
    EXPECT_EQ(codes[1].subtype, lv2SubtypeCode("urn:x:same", 1));
    EXPECT_EQ(codes[0].manufacturer, codes[1].manufacturer);
    EXPECT_EQ(text(codes[1].subtype).substr(0, 2), "sa");

    // A code already installed by another component is skipped too.
    const uint32_t maker = lv2ManufacturerCode("Maker", "");
    // The second argument lists codes already taken as (subtype, manufacturer) pairs; only a match
    // of both counts as a collision.
    const auto moved = assignLV2Codes({{"urn:x:other", "Maker"}}, {{lv2SubtypeCode("urn:x:other", 0), maker}});
    EXPECT_EQ(moved[0].subtype, lv2SubtypeCode("urn:x:other", 1));
    // Another manufacturer's identical subtype is no collision.
    const auto kept = assignLV2Codes({{"urn:x:other", "Maker"}}, {{lv2SubtypeCode("urn:x:other", 0), maker + 1}});
    EXPECT_EQ(kept[0].subtype, lv2SubtypeCode("urn:x:other", 0));
}

// All 500 URIs share the "sy" prefix and one maker, so only the hash characters can tell them
// apart; `emplace` returns false on any repeated pair.
TEST(LV2Codes, ManyPluginsOfOneMakerAllGetDistinctPrintableCodes) {
    std::vector<LV2CodeRequest> plugins;
    for (int i = 0; i < 500; ++i) plugins.push_back({"http://example.org/plugins/synth" + std::to_string(i), "Maker"});
    const auto codes = assignLV2Codes(plugins);
    LV2TakenCodes seen;
    for (const auto& code : codes) {
        EXPECT_TRUE(printable(code.subtype));
        EXPECT_TRUE(printable(code.manufacturer));
        EXPECT_TRUE(seen.emplace(code.subtype, code.manufacturer).second);
    }
}

}  // namespace
