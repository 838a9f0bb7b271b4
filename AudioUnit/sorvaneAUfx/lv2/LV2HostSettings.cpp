/*
 * Turns what an LV2 host passes at instantiation into an LV2HostSettings: the sample rate, block
 * lengths taken from the options feature, and the buf-size promises, which arrive as bare
 * features. featureData walks the null-terminated feature array and serves both for fetching a
 * feature's data and for testing its presence. blockLengthOption resolves URIDs through urid:map
 * and then scans the options array. Any rate other than 44100 Hz sets a refusal text, and
 * describeLV2HostSettings turns the result into one log line.
 */
#include "LV2HostSettings.h"

#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>

#include <cstdio>
#include <cstring>

namespace {

// Returns the data of the first feature whose URI matches and skips entries with a null URI. The
// present flag tells apart a matching feature whose data is null from a feature that is absent.
const void* featureData(const LV2_Feature* const* features, const char* uri, bool* present = nullptr) {
    if (present) *present = false;
    if (!features) return nullptr;
    for (const LV2_Feature* const* feature = features; *feature; ++feature) {
        if (!(*feature)->URI || std::strcmp((*feature)->URI, uri) != 0) continue;
        if (present) *present = true;
        return (*feature)->data;
    }
    return nullptr;
}

// The buf-size promises carry no data, so only their presence counts.
bool hasFeature(const LV2_Feature* const* features, const char* uri) {
    bool present = false;
    featureData(features, uri, &present);
    return present;
}

// A block length option: an instance option holding a positive atom:Int.
std::optional<uint32_t> blockLengthOption(const LV2_Options_Option* options, LV2_URID_Map* map, const char* key) {
    // Without urid:map there are no URIDs to compare keys against, so no option can be read.
    if (!options || !map || !map->map) return std::nullopt;
    const LV2_URID keyURID = map->map(map->handle, key);
    const LV2_URID intURID = map->map(map->handle, LV2_ATOM__Int);
    // The options array ends at an entry whose key is 0 and whose value is null.
    for (const LV2_Options_Option* option = options; option->key != 0 || option->value != nullptr; ++option) {
        if (option->context != LV2_OPTIONS_INSTANCE || option->key != keyURID) continue;
        // The first instance option with the key decides: a wrong type or size gives no value and
        // does not go on to a later entry.
        if (option->type != intURID || option->size != sizeof(int32_t) || !option->value) return std::nullopt;
        int32_t value;
        // Copying avoids assuming the host's value pointer is aligned for int32_t.
        std::memcpy(&value, option->value, sizeof value);
        // Zero or negative values, such as -1, count as not announced.
        if (value <= 0) return std::nullopt;
        return uint32_t(value);
    }
    return std::nullopt;
}

std::string formatted(const char* format, double value) {
    char text[128];
    // The text is cut at 127 characters; the format must take exactly one double.
    std::snprintf(text, sizeof text, format, value);
    return text;
}

} // namespace

// The settings are always filled in; only refusal decides whether the effect can run.
LV2HostSettings readLV2HostSettings(double sampleRate, const LV2_Feature* const* features) {
    LV2HostSettings settings;
    settings.sampleRate = sampleRate;
    // Feature data is const void*, but the map callback takes a non-const LV2_URID_Map, hence the
    // const_cast.
    auto* map = static_cast<LV2_URID_Map*>(const_cast<void*>(featureData(features, LV2_URID__map)));
    const auto* options = static_cast<const LV2_Options_Option*>(featureData(features, LV2_OPTIONS__options));
    settings.minBlockLength = blockLengthOption(options, map, LV2_BUF_SIZE__minBlockLength);
    settings.maxBlockLength = blockLengthOption(options, map, LV2_BUF_SIZE__maxBlockLength);
    settings.nominalBlockLength = blockLengthOption(options, map, LV2_BUF_SIZE__nominalBlockLength);
    settings.boundedBlockLength = hasFeature(features, LV2_BUF_SIZE__boundedBlockLength);
    settings.fixedBlockLength = hasFeature(features, LV2_BUF_SIZE__fixedBlockLength);
    settings.powerOf2BlockLength = hasFeature(features, LV2_BUF_SIZE__powerOf2BlockLength);

    // The application reads and writes its rings at 44100 Hz; audio at any
    // other rate would reach it at the wrong speed and pitch.
    if (sampleRate != kLV2SupportedSampleRate)
        settings.refusal = formatted("the host runs at %g Hz, but the effect exchanges audio with the application "
                                     "at 44100 Hz only",
                                     sampleRate);
    return settings;
}

std::string describeLV2HostSettings(const LV2HostSettings& settings) {
    // For example, 48000 Hz with a maximum of 1024, a nominal 512 and a bounded promise gives
    // "48000 Hz, blocks of up to 1024 frames, nominally 512 frames, bounded".
    std::string text = formatted("%g Hz", settings.sampleRate);
    auto frames = [](const char* what, uint32_t count) { return std::string(what) + std::to_string(count) + " frames"; };
    if (settings.maxBlockLength) text += ", " + frames("blocks of up to ", *settings.maxBlockLength);
    else text += ", no maximum block length announced";
    if (settings.nominalBlockLength) text += ", " + frames("nominally ", *settings.nominalBlockLength);
    if (settings.minBlockLength) text += ", " + frames("at least ", *settings.minBlockLength);
    // Only one of fixed and bounded is reported, and fixed takes precedence.
    if (settings.fixedBlockLength) text += ", fixed";
    else if (settings.boundedBlockLength) text += ", bounded";
    if (settings.powerOf2BlockLength) text += ", powers of two";
    return text;
}
