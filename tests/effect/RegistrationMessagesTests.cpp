// The registration's request and reply read as text, without a server: the
// reply is untrusted input, so every shape of it is tried here directly.
#include <RegistrationMessages.h>

#include <gtest/gtest.h>

#include <string>

namespace effecttest {
namespace {

using registration::Reply;

// Checks the registration helpers on plain strings, with no server involved. Each ReplyCase pairs
// a reply body with the Reply::Kind that readReply must return. For address replies it also gives
// the decoded location and stream. Incomplete replies are well-formed JSON that lacks a string
// location or stream, while undecodable ones are not a single JSON object of valid UTF-8. The
// requestBody tests pin the exact bytes of the request and its refusal of a non-UTF-8 path. The
// Utf8 cases tie isValidUTF8 to what bodyForLog returns.
struct ReplyCase {
    const char* name;
    std::string body;
    Reply::Kind kind;
    const char* location = "";  // for Kind::address
    const char* stream = "";
};
// GoogleTest finds this overload by argument-dependent lookup, so a failing case is reported by
// its name rather than as raw struct bytes.
void PrintTo(const ReplyCase& c, std::ostream* out) { *out << c.name; }

class ReplyTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyTest, IsReadAsAnAddressOrRefused) {
    const ReplyCase& c = GetParam();
    const Reply reply = registration::readReply(c.body);
    EXPECT_EQ(reply.kind, c.kind);
    // Location and stream are only compared for address replies, so the other cases leave those
    // fields unconstrained.
    if (c.kind == Reply::Kind::address) {
        EXPECT_EQ(reply.address.location, c.location);
        EXPECT_EQ(reply.address.stream, c.stream);
    }
    // The error text is empty for address and incomplete replies and filled only for undecodable
    // ones, so a missing member is not reported as a decoding error.
    EXPECT_EQ(reply.error.empty(), c.kind != Reply::Kind::undecodable);
}

// The generator lambda names each instance after its case, so case names must stay unique and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ReplyTest,
    ::testing::Values(
        ReplyCase{"Address", R"({"location":"\/tmp\/x","stream":"abc"})", Reply::Kind::address, "/tmp/x", "abc"},
        ReplyCase{"OtherMembersIgnored", R"({"stream":"s","status":1,"location":"L","extra":[1]})",
                  Reply::Kind::address, "L", "s"},
        ReplyCase{"EmptyStrings", R"({"location":"","stream":""})", Reply::Kind::address, "", ""},
        ReplyCase{"UnicodeEscapes", R"({"location":"\u00e9","stream":"\ud83c\udfb5"})", Reply::Kind::address,
                  "\xc3\xa9", "\xf0\x9f\x8e\xb5"},
        ReplyCase{"WhitespaceAround", " \n{\"location\":\"a\",\"stream\":\"b\"}\r\n ", Reply::Kind::address, "a",
                  "b"},
        ReplyCase{"NoStream", R"({"location":"/tmp"})", Reply::Kind::incomplete},
        ReplyCase{"NoLocation", R"({"stream":"abc"})", Reply::Kind::incomplete},
        ReplyCase{"StreamNotAString", R"({"location":"/tmp","stream":7})", Reply::Kind::incomplete},
        ReplyCase{"LocationNull", R"({"location":null,"stream":"abc"})", Reply::Kind::incomplete},
        ReplyCase{"AnArray", R"(["location","stream"])", Reply::Kind::incomplete},
        ReplyCase{"Empty", "", Reply::Kind::undecodable},
        ReplyCase{"TopLevelString", R"("abc")", Reply::Kind::undecodable},
        ReplyCase{"TopLevelNumber", "12", Reply::Kind::undecodable},
        ReplyCase{"TrailingText", R"({"location":"a","stream":"b"} x)", Reply::Kind::undecodable},
        ReplyCase{"TwoObjects", R"({"location":"a","stream":"b"}{})", Reply::Kind::undecodable},
        ReplyCase{"Truncated", R"({"location":"a","stream":)", Reply::Kind::undecodable},
        ReplyCase{"InvalidUtf8", "{\"location\":\"\xff\",\"stream\":\"abc\"}", Reply::Kind::undecodable},
        ReplyCase{"NulInside", std::string("{\"location\":\"a") + '\0' + "b\",\"stream\":\"c\"}",
                  Reply::Kind::undecodable}),
    [](const auto& info) { return std::string(info.param.name); });

// The request is compact JSON with every slash written as an escaped slash.
TEST(RegistrationRequest, IsCompactWithEscapedSlashes) {
    std::string failure;
    EXPECT_EQ(registration::requestBody("/home/u/Library/Caches", &failure),
              R"({"location":"\/home\/u\/Library\/Caches"})");
    // Quotes, backslashes and newlines take the usual JSON escapes.
    EXPECT_EQ(registration::requestBody("a \"quoted\" \\ path\n", &failure),
              R"({"location":"a \"quoted\" \\ path\n"})");
    // Valid multi-byte UTF-8 is copied through unescaped.
    EXPECT_EQ(registration::requestBody("caf\xc3\xa9", &failure), "{\"location\":\"caf\xc3\xa9\"}");
    // A single failure string serves all three calls, so this checks that none of them reported a
    // failure.
    EXPECT_TRUE(failure.empty());
}

// A path that is not UTF-8 gets no body at all, and the reason is written to the failure text.
TEST(RegistrationRequest, RefusesAPathThatIsNotUtf8) {
    std::string failure;
    EXPECT_EQ(registration::requestBody("/tmp/\xff", &failure), std::nullopt);
    EXPECT_FALSE(failure.empty());
}

struct Utf8Case {
    const char* name;
    std::string text;
    bool valid;
};
void PrintTo(const Utf8Case& c, std::ostream* out) { *out << c.name; }

class Utf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, DecidesHowTheBodyIsLogged) {
    const Utf8Case& c = GetParam();
    EXPECT_EQ(registration::isValidUTF8(c.text), c.valid);
    // Valid text is logged as it is. Invalid bytes are replaced by the literal "(null)", so they
    // never reach the log.
    EXPECT_EQ(registration::bodyForLog(c.text), c.valid ? std::string_view(c.text) : std::string_view("(null)"));
}

// The valid cases cover each sequence length up to the largest allowed. The invalid ones cover
// just above that limit, overlong forms, a surrogate, stray or bad continuation bytes, a cut-off
// sequence and a byte that never occurs in UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Texts, Utf8Test,
    ::testing::Values(Utf8Case{"Empty", "", true}, Utf8Case{"Ascii", "{\"a\":1}", true},
                      Utf8Case{"TwoBytes", "\xc3\xa9", true}, Utf8Case{"ThreeBytes", "\xe2\x82\xac", true},
                      Utf8Case{"FourBytes", "\xf0\x9f\x8e\xb5", true}, Utf8Case{"Largest", "\xf4\x8f\xbf\xbf", true},
                      Utf8Case{"AboveLargest", "\xf4\x90\x80\x80", false},
                      Utf8Case{"Overlong", "\xc0\xaf", false}, Utf8Case{"OverlongThree", "\xe0\x80\xaf", false},
                      Utf8Case{"Surrogate", "\xed\xa0\x80", false}, Utf8Case{"LoneContinuation", "\x80", false},
                      Utf8Case{"CutShort", "a\xe2\x82", false}, Utf8Case{"BadContinuation", "\xc3\x28", false},
                      Utf8Case{"Ff", "\xff", false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace effecttest
