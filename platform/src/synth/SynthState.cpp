/*
 * Converts between parameter values, engine settings and the property-list form of the full state.
 * synthSettings maps each parameter, by its index in kSynthParameters, to an engine setting.
 * encodeSynthState writes the version, every parameter under its identifier and every channel
 * setup. decodeSynthState checks the same layout member by member and stops at the first fault,
 * recording its reason through Refusal and changing nothing the caller holds.
 */
#include "SynthState.h"

#include <algorithm>
#include <cmath>

namespace {

// The pointer points into the dictionary and stays valid only while the dictionary lives; null
// means the key is absent.
const PropertyList* member(const PropertyList::Dictionary& dictionary, const std::string& key) {
    const auto found = dictionary.find(key);
    return found == dictionary.end() ? nullptr : &found->second;
}

// The first fault found while decoding, phrased for the person who made the state.
class Refusal {
public:
    // The reason pointer may be null, in which case only nullopt is returned. Because each call
    // returns nullopt, a failing check ends decoding with one return statement.
    explicit Refusal(std::string* reason) : reason_(reason) {}
    std::nullopt_t operator()(const std::string& path, const std::string& what) {
        // A call such as ("channels[3].program", "is not an integer from 0 to 127") yields "State
        // member 'channels[3].program' is not an integer from 0 to 127".
        if (reason_) *reason_ = "State member '" + path + "' " + what;
        return std::nullopt;
    }
    std::nullopt_t plain(const std::string& what) {
        if (reason_) *reason_ = what;
        return std::nullopt;
    }

private:
    std::string* reason_;
};

std::optional<uint8_t> midiValue(const PropertyList::Dictionary& channel, const char* key) {
    const PropertyList* value = member(channel, key);
    const int64_t* number = value ? value->integer() : nullptr;
    // An absent member, a non-integer member, and integers below 0 or above 127 all give nullopt.
    if (!number || *number < 0 || *number > 127) return std::nullopt;
    return uint8_t(*number);
}

} // namespace

SynthEngine::Settings synthSettings(const SynthParameterValues& values) {
    SynthEngine::Settings settings;
    // Decibels to a linear factor: 0 dB gives 1, -60 dB gives 0.001 and +12 dB gives about 3.98.
    settings.gain = float(std::pow(10.0, values[0] / 20.0));
    settings.tuningCents = values[1];
    // Percent parameters become factors, so the default of 100 gives exactly 1.0.
    settings.shaping.attackScale = values[2] / 100.0;
    settings.shaping.releaseScale = values[3] / 100.0;
    settings.shaping.brightness = values[4] / 100.0;
    settings.bendRangeSemitones = values[5];
    return settings;
}

PropertyList::Dictionary encodeSynthState(const SynthState& state) {
    PropertyList::Dictionary parameters;
    for (size_t i = 0; i < kSynthParameters.size(); ++i)
        parameters.emplace(kSynthParameters[i].identifier, double(state.parameters[i]));
    PropertyList::Array channels;
    for (const SynthEngine::ChannelSetup& setup : state.channels) {
        PropertyList::Dictionary channel;
        channel.emplace("bankMSB", setup.bankMSB);
        channel.emplace("bankLSB", setup.bankLSB);
        channel.emplace("program", setup.program);
        channels.emplace_back(std::move(channel));
    }
    PropertyList::Dictionary dictionary;
    dictionary.emplace("version", SynthState::kVersion);
    dictionary.emplace("parameters", std::move(parameters));
    dictionary.emplace("channels", std::move(channels));
    return dictionary;
}

std::optional<SynthState> decodeSynthState(const PropertyList::Dictionary& dictionary, std::string* reason) {
    Refusal refuse(reason);
    // The version is checked before anything else, so a state of another version is refused before
    // its other members are looked at.
    const PropertyList* version = member(dictionary, "version");
    if (!version) return refuse.plain("The state has no version");
    if (!version->integer()) return refuse("version", "is not an integer");
    if (*version->integer() != SynthState::kVersion)
        return refuse.plain("Unsupported state version " + std::to_string(*version->integer()));

    SynthState state;
    const PropertyList* parametersMember = member(dictionary, "parameters");
    if (!parametersMember) return refuse("parameters", "is missing");
    const PropertyList::Dictionary* parameters = parametersMember->dictionary();
    if (!parameters) return refuse("parameters", "is not a dictionary");
    for (size_t i = 0; i < kSynthParameters.size(); ++i) {
        const SynthParameterInfo& info = kSynthParameters[i];
        const std::string path = std::string("parameters.") + info.identifier;
        const PropertyList* value = member(*parameters, info.identifier);
        if (!value) return refuse(path, "is missing");
        const std::optional<double> number = value->number();
        if (!number || !std::isfinite(*number)) return refuse(path, "is not a finite number");
        // The double is first limited to plus or minus 1e30 so that converting it to float stays
        // finite; it is then clamped into the parameter's range, so a volume of 50 becomes 12.
        state.parameters[i] = std::clamp(float(std::clamp(*number, -1e30, 1e30)), info.minValue, info.maxValue);
    }

    const PropertyList* channelsMember = member(dictionary, "channels");
    if (!channelsMember) return refuse("channels", "is missing");
    const PropertyList::Array* channels = channelsMember->array();
    // The array must have exactly as many entries as the engine has channels; both a shorter and a
    // longer array are refused.
    if (!channels || channels->size() != state.channels.size())
        return refuse("channels", "is not an array of " + std::to_string(state.channels.size()) + " channels");
    for (size_t c = 0; c < channels->size(); ++c) {
        const std::string path = "channels[" + std::to_string(c) + "]";
        const PropertyList::Dictionary* channel = (*channels)[c].dictionary();
        if (!channel) return refuse(path, "is not a dictionary");
        // The keys are checked in the order bankMSB, bankLSB, program, and the first bad one is
        // reported before any setup is built.
        for (const char* key : {"bankMSB", "bankLSB", "program"})
            if (!midiValue(*channel, key)) return refuse(path + "." + key, "is not an integer from 0 to 127");
        state.channels[c] = {*midiValue(*channel, "bankMSB"), *midiValue(*channel, "bankLSB"),
                             *midiValue(*channel, "program")};
    }
    // The state is returned only after every member has passed its check, so a caller never gets a
    // partly filled state.
    return state;
}
