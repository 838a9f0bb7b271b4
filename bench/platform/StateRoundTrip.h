// A unit's full state carried the way a host carries it, in process: taken
// with fullState, written as a binary property list, encoded as base64 text,
// decoded, read back and restored with setFullState. The host benchmark
// uses it as its in-process baseline.
#pragma once

#include <Platform/AUAudioUnit.h>
#include <Platform/NSPropertyListSerialization.h>

#include <string>

// False with the step that failed (or the unit's reason for refusing).
inline bool stateRoundTrip(AUAudioUnit& from, AUAudioUnit& to, std::string* fault) {
    const auto fail = [&](std::string what) {
        if (fault) *fault = std::move(what);
        return false;
    };
    const std::optional<PropertyList::Dictionary> state = from.fullState();
    if (!state) return fail("no full state");
    NSErrorPtr error;
    const std::optional<NSData> data =
        NSPropertyListSerialization::dataWithPropertyList(*state, NSPropertyListBinaryFormat_v1_0, 0, &error);
    if (!data) return fail(error ? error->localizedDescription : "not serialisable");
    const std::optional<NSData> decoded = initWithBase64EncodedString(base64EncodedStringWithOptions(*data));
    if (!decoded) return fail("base64 did not decode");
    const std::optional<PropertyList> back = NSPropertyListSerialization::propertyListWithData(*decoded, 0, nullptr, &error);
    if (!back || !back->dictionary()) return fail(error ? error->localizedDescription : "not a dictionary");
    try {
        to.setFullState(*back->dictionary());
    } catch (const NSException& exception) {
        return fail(exception.what());
    }
    return true;
}
