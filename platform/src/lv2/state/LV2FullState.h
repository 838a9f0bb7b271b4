// The full state of an LV2 instrument as a property-list dictionary, and back:
//
//   version   integer 1
//   plugin    string: the plugin's URI
//   controls  dictionary: control input port symbol -> real
//   state     dictionary: key URI of each property the plugin saved ->
//               dictionary { type: string (URI), flags: integer, value }
//   files     dictionary: name (relative to the state directory) -> data,
//               the files the state's path values name
//
// A property's value is a string for atom:String, atom:Path, atom:URI and
// atom:URID values that are ASCII text (written without the terminating
// zero), an integer for atom:Int and atom:Long, a real for atom:Float and
// atom:Double (each when its size is that of its type), and data otherwise.
#pragma once

#include "LV2InstrumentState.h"

#include <Platform/PropertyList.h>

#include <optional>
#include <string>

PropertyList::Dictionary encodeLV2State(const LV2InstrumentState& state);
// The state a dictionary holds, or nothing with the reason it is refused:
// an unknown version, a member missing or of the wrong kind. Whether it fits
// a plugin is checked when it is restored.
std::optional<LV2InstrumentState> decodeLV2State(const PropertyList::Dictionary& dictionary, std::string* reason);
