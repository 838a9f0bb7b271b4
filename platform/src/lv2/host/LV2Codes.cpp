/*
 * Derives stable four-character component codes for LV2 instruments from text alone. Manufacturer
 * codes take ASCII letters and digits from the manufacturer name or the URI's host; subtype codes
 * take two from the URI's last segment plus two hash characters. assignLV2Codes walks the requests
 * in URI order and retries the hash with a numbered suffix until the pair is not taken.
 */
#include "LV2Codes.h"

#include <algorithm>
#include <numeric>

namespace {

// Beyond this many attempts the last subtype tried is kept even if taken.
constexpr unsigned kMostAttempts = 100000;
constexpr std::string_view kHashAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

bool isAsciiAlnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Stops once most characters are kept; other characters are skipped, not counted.
std::string asciiAlnums(std::string_view text, size_t most) {
    std::string kept;
    for (char c : text) {
        if (kept.size() == most) break;
        if (isAsciiAlnum(c)) kept += c;
    }
    return kept;
}

// Big-endian: the first character lands in the top byte, as in four-character codes. Expects at
// least four characters.
uint32_t packCode(std::string_view four) {
    uint32_t code = 0;
    for (size_t i = 0; i < 4; ++i) code = (code << 8) | uint8_t(four[i]);
    return code;
}

uint32_t fnv1a(std::string_view text) {
    // The standard 32-bit FNV-1a offset basis and prime.
    uint32_t hash = 2166136261u;
    for (char c : text) {
        hash ^= uint8_t(c);
        hash *= 16777619u;
    }
    return hash;
}

// "http://www.example.org/x" -> "example.org"; "urn:vendor:thing" -> "vendor".
std::string_view uriHost(std::string_view uri) {
    const size_t scheme = uri.find(':');
    if (scheme == std::string_view::npos) return uri;
    std::string_view rest = uri.substr(scheme + 1);
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        rest = rest.substr(0, rest.find_first_of("/?#"));
        if (const size_t at = rest.find('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
        rest = rest.substr(0, rest.find(':'));
    } else {
        rest = rest.substr(0, rest.find(':'));
    }
    if (rest.starts_with("www.")) rest.remove_prefix(4);
    return rest;
}

std::string_view lastSegment(std::string_view uri) {
    while (!uri.empty() && std::string_view("/#:").find(uri.back()) != std::string_view::npos) uri.remove_suffix(1);
    const size_t cut = uri.find_last_of("/#:");
    return cut == std::string_view::npos ? uri : uri.substr(cut + 1);
}

} // namespace

uint32_t lv2ManufacturerCode(std::string_view manufacturerName, std::string_view uri) {
    std::string letters = asciiAlnums(manufacturerName, 4);
    if (letters.empty()) letters = asciiAlnums(uriHost(uri), 4);
    if (letters.empty()) letters = "LV2_";
    // For example "drobilla" gives "drob", then "Drob"; "x" gives "X___".
    if (letters[0] >= 'a' && letters[0] <= 'z') letters[0] = char(letters[0] - 'a' + 'A');
    letters.resize(4, '_');
    return packCode(letters);
}

uint32_t lv2SubtypeCode(std::string_view uri, unsigned attempt) {
    std::string code = asciiAlnums(lastSegment(uri), 2);
    code.resize(2, '_');
    // Attempt 0 hashes the bare URI; attempt 2 hashes "<URI>#2".
    const uint32_t hash = attempt == 0 ? fnv1a(uri) : fnv1a(std::string(uri) + "#" + std::to_string(attempt));
    code += kHashAlphabet[hash % kHashAlphabet.size()];
    // The low and next base-62 digits of the hash pick the two characters.
    code += kHashAlphabet[(hash / kHashAlphabet.size()) % kHashAlphabet.size()];
    return packCode(code);
}

std::vector<LV2ComponentCodes> assignLV2Codes(const std::vector<LV2CodeRequest>& plugins, const LV2TakenCodes& taken) {
    std::vector<size_t> order(plugins.size());
    std::iota(order.begin(), order.end(), size_t(0));
    // Stable, so requests with the same URI keep their input order.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return plugins[a].uri < plugins[b].uri; });
    LV2TakenCodes used = taken;
    std::vector<LV2ComponentCodes> codes(plugins.size());
    for (size_t index : order) {
        const LV2CodeRequest& plugin = plugins[index];
        LV2ComponentCodes chosen{0, lv2ManufacturerCode(plugin.manufacturerName, plugin.uri)};
        // 62 * 62 subtypes per prefix and manufacturer; only when all of
        // them are taken does a plugin keep a duplicate identifier.
        for (unsigned attempt = 0; attempt < kMostAttempts; ++attempt) {
            chosen.subtype = lv2SubtypeCode(plugin.uri, attempt);
            // emplace both tests and claims the pair, so later plugins see it as taken.
            if (used.emplace(chosen.subtype, chosen.manufacturer).second) break;
        }
        codes[index] = chosen;
    }
    return codes;
}
