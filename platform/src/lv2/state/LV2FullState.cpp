/*
 * Converts an LV2InstrumentState to the property-list dictionary described in the header, and back
 * again. encodeLV2State turns each saved property into a small dictionary, and encodeValue picks
 * its value as text, an integer, a real or raw data. decodeLV2State checks each member in turn and
 * rebuilds the properties' bytes through decodeValue. It refuses the whole dictionary at the first
 * member that is missing or of the wrong kind. The two value helpers round-trip: bytes that
 * encodeValue turns into a typed value come back as the same bytes for the same type.
 */
#include "LV2FullState.h"

#include <lv2/atom/atom.h>

#include <cstring>
#include <limits>

namespace {

using Dictionary = PropertyList::Dictionary;

// Only these four atom types may carry their value as a string; any other type keeps raw data even
// when its bytes look like text.
bool isTextType(const std::string& type) {
    return type == LV2_ATOM__String || type == LV2_ATOM__Path || type == LV2_ATOM__URI || type == LV2_ATOM__URID;
}

// Printable ASCII (and tab, line feed, carriage return) ended by one zero.
bool isZeroEndedText(const std::vector<uint8_t>& bytes) {
    // An empty value, or one without a final zero, stays data. The loop stops before the last
    // byte, so a zero inside the text (bytes 'a', 0, 'b', 0) fails the control-character test.
    if (bytes.empty() || bytes.back() != 0) return false;
    for (size_t i = 0; i + 1 < bytes.size(); ++i) {
        const uint8_t c = bytes[i];
        if (c >= 0x80 || (c < 0x20 && c != '\t' && c != '\n' && c != '\r')) return false;
    }
    return true;
}

// Callers check the size first; memcpy reads the value whatever the alignment of the vector's
// bytes.
template <class T>
T fromBytes(const std::vector<uint8_t>& bytes) {
    T value;
    std::memcpy(&value, bytes.data(), sizeof value);
    return value;
}

template <class T>
std::vector<uint8_t> toBytes(T value) {
    std::vector<uint8_t> bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

PropertyList encodeValue(const LV2StateProperty& property) {
    const auto& bytes = property.value;
    const std::string& type = property.type;
    // The string drops the trailing zero, which decodeValue puts back. A size mismatch, such as a
    // 2-byte atom:Int, falls through to data.
    if (isTextType(type) && isZeroEndedText(bytes)) return std::string(bytes.begin(), bytes.end() - 1);
    if (type == LV2_ATOM__Int && bytes.size() == 4) return fromBytes<int32_t>(bytes);
    if (type == LV2_ATOM__Long && bytes.size() == 8) return fromBytes<int64_t>(bytes);
    // Float is widened to double for the property list; decodeValue narrows it back, which gives
    // the same float.
    if (type == LV2_ATOM__Float && bytes.size() == 4) return double(fromBytes<float>(bytes));
    if (type == LV2_ATOM__Double && bytes.size() == 8) return fromBytes<double>(bytes);
    return PropertyList::Data(bytes);
}

std::optional<std::vector<uint8_t>> decodeValue(const std::string& type, const PropertyList& value) {
    // Data is accepted for any type, since encodeValue falls back to it for every type.
    if (const auto* data = value.data()) return *data;
    if (const auto* text = value.string()) {
        if (!isTextType(type)) return std::nullopt;
        std::vector<uint8_t> bytes(text->begin(), text->end());
        bytes.push_back(0);
        return bytes;
    }
    if (const auto* integer = value.integer()) {
        // No conversion across kinds: an integer for atom:Float, or a real for atom:Int, is
        // refused. An atom:Int outside the 32-bit range, such as 3000000000, is refused rather
        // than truncated.
        if (type == LV2_ATOM__Long) return toBytes<int64_t>(*integer);
        if (type == LV2_ATOM__Int && *integer >= std::numeric_limits<int32_t>::min() &&
            *integer <= std::numeric_limits<int32_t>::max())
            return toBytes<int32_t>(int32_t(*integer));
        return std::nullopt;
    }
    if (const auto* real = value.real()) {
        if (type == LV2_ATOM__Double) return toBytes<double>(*real);
        if (type == LV2_ATOM__Float) return toBytes<float>(float(*real));
    }
    return std::nullopt;
}

} // namespace

PropertyList::Dictionary encodeLV2State(const LV2InstrumentState& state) {
    Dictionary controls, properties, files;
    for (const auto& [symbol, value] : state.controls) controls.emplace(symbol, double(value));
    // Properties are keyed by their key URI. emplace keeps the first of a repeated key, and
    // snapshots made by lv2SaveState hold each key once.
    for (const LV2StateProperty& property : state.plugin.properties)
        properties.emplace(property.key, Dictionary{{"type", property.type},
                                                    {"flags", int64_t(property.flags)},
                                                    {"value", encodeValue(property)}});
    // Each carried file becomes one data entry under its relative name.
    for (const LV2StateFile& file : state.plugin.files) files.emplace(file.name, PropertyList::Data(file.contents));
    return Dictionary{{"version", LV2InstrumentState::kVersion},
                      {"plugin", state.pluginURI},
                      {"controls", std::move(controls)},
                      {"state", std::move(properties)},
                      {"files", std::move(files)}};
}

std::optional<LV2InstrumentState> decodeLV2State(const PropertyList::Dictionary& dictionary, std::string* reason) {
    // The reason is written only when the caller passed somewhere to put it.
    auto refuse = [&](std::string text) -> std::optional<LV2InstrumentState> {
        if (reason) *reason = std::move(text);
        return std::nullopt;
    };
    auto member = [&](const char* name) -> const PropertyList* {
        const auto found = dictionary.find(name);
        return found == dictionary.end() ? nullptr : &found->second;
    };
    const PropertyList* version = member("version");
    if (!version || !version->integer()) return refuse("The LV2 state has no version");
    // Only the exact current version is read; any other number is refused and appears in the
    // reason.
    if (*version->integer() != LV2InstrumentState::kVersion)
        return refuse("Unknown LV2 state version " + std::to_string(*version->integer()));
    const PropertyList* plugin = member("plugin");
    if (!plugin || !plugin->string()) return refuse("The LV2 state names no plugin");

    LV2InstrumentState state;
    state.pluginURI = *plugin->string();
    const PropertyList* controls = member("controls");
    // controls, state and files may each be absent, which gives an empty map or list. One that is
    // present but not a dictionary refuses the whole state.
    if (controls && !controls->dictionary()) return refuse("The LV2 state's controls are not a dictionary");
    if (controls) {
        for (const auto& [symbol, value] : *controls->dictionary()) {
            const auto number = value.number();
            if (!number) return refuse("The value of control \"" + symbol + "\" is not a number");
            // Control values are narrowed to float, as the state keeps them.
            state.controls[symbol] = float(*number);
        }
    }
    const PropertyList* properties = member("state");
    if (properties && !properties->dictionary()) return refuse("The LV2 state's properties are not a dictionary");
    if (properties) {
        for (const auto& [key, entry] : *properties->dictionary()) {
            const Dictionary* fields = entry.dictionary();
            const auto field = [&](const char* name) -> const PropertyList* {
                if (!fields) return nullptr;
                const auto found = fields->find(name);
                return found == fields->end() ? nullptr : &found->second;
            };
            const PropertyList *type = field("type"), *flags = field("flags"), *value = field("value");
            // flags must fit uint32_t, so -1 or 4294967296 make the entry malformed. An entry that
            // is not a dictionary has no fields and is malformed too.
            if (!type || !type->string() || !flags || !flags->integer() || *flags->integer() < 0 ||
                *flags->integer() > std::numeric_limits<uint32_t>::max() || !value)
                return refuse("State property " + key + " is malformed");
            // The value's kind must suit the stored type URI; decodeValue returns the raw bytes
            // the plugin will get back.
            auto bytes = decodeValue(*type->string(), *value);
            if (!bytes) return refuse("State property " + key + " has a value of the wrong kind");
            state.plugin.properties.push_back({key, *type->string(), uint32_t(*flags->integer()), std::move(*bytes)});
        }
    }
    const PropertyList* files = member("files");
    if (files && !files->dictionary()) return refuse("The LV2 state's files are not a dictionary");
    if (files) {
        for (const auto& [name, contents] : *files->dictionary()) {
            if (!contents.data()) return refuse("State file \"" + name + "\" is not data");
            state.plugin.files.push_back({name, *contents.data()});
        }
    }
    return state;
}
