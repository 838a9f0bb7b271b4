// Base64: the standard alphabet, padding, and nothing else accepted.
#include <Platform/NSData.h>

#include <gtest/gtest.h>

namespace {

// Copies the characters without any terminator.
NSData bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

} // namespace

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
    // Inputs of 0 to 6 bytes cover input lengths with no padding, one '=' and two.
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(base64EncodedStringWithOptions(bytesOf(plain)), encoded);
        EXPECT_EQ(initWithBase64EncodedString(encoded), bytesOf(plain)) << encoded;
    }
}

TEST(Base64, EveryByteValueRoundTrips) {
    NSData all;
    for (int i = 0; i < 256; ++i) all.push_back(uint8_t(i));
    // Lengths 0, 37, 74 … 222 cover every remainder modulo 3.
    for (size_t length = 0; length <= all.size(); length += 37) {
        const NSData part(all.begin(), all.begin() + long(length));
        const std::string text = base64EncodedStringWithOptions(part);
        EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos);
        EXPECT_EQ(initWithBase64EncodedString(text), part);
    }
    // Input chosen so that the output holds '+' and '/', proving the standard alphabet rather than
    // the URL-safe one.
    EXPECT_EQ(base64EncodedStringWithOptions({0xFB, 0xFF, 0xBF}), "+/+/");
}

TEST(Base64, RefusesAnythingOutsideTheAlphabetAndBadPadding) {
    // Each must fail as a whole; by default decoding refuses rather than skipping.
    const std::string refused[] = {
        "Zm9v Yg==",   // space
        "Zm9v\nYg==",  // line feed
        "Zm9vYg==\n",  // trailing line feed
        " Zm9v",       // leading space
        "Zm9v\r\nYmFy", // CR LF
        "Zm9v\tYmFy",  // tab
        "Zm9vYg=",     // short of a whole group
        "Zm9vYg",      // padding left out
        "Zm=vYg==",    // '=' inside
        "Zg=a",        // text after '='
        "Zg===",       // too much padding
        "Z===",        // three pad characters
        "====",        // only padding
        "Zm9v-_8=",    // URL-safe alphabet
        "Zm9v.g==",    // punctuation
        std::string("Zm9v\0g==", 8), // NUL
        "Zm9v\xC3\xA9g=", // non-ASCII
    };
    for (const std::string& text : refused) EXPECT_FALSE(initWithBase64EncodedString(text)) << text;
}

TEST(Base64, CanBeToldToSkipUnknownCharacters) {
    EXPECT_EQ(initWithBase64EncodedString("Zm9v\nYg==", NSDataBase64DecodingIgnoreUnknownCharacters), bytesOf("foob"));
    EXPECT_EQ(initWithBase64EncodedString(" Z m 9 v ", NSDataBase64DecodingIgnoreUnknownCharacters), bytesOf("foo"));
    // Skipping leaves "Zm9v=", five characters, which is not a whole group, so the call still
    // fails.
    EXPECT_FALSE(initWithBase64EncodedString("Zm9\nv=", NSDataBase64DecodingIgnoreUnknownCharacters));
}
