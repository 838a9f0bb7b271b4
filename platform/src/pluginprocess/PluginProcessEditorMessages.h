// The messages a plugin process sends its host about an editor it shows, on
// the editor's channel (framed as on the control channel,
// PluginProcessChannel.h):
//
//   {op = size; width = <points>; height = <points>}   the editor asks for this size
//   {op = parameter; index = <n>; value = <v>}         the editor wrote a control: the
//                                                      parameter at position n of the
//                                                      unit's tree has value v
//
// The host sends nothing on it; it closes its end when its window closes.
// Reading checks everything: the host trusts nothing the process says.
#pragma once

#include <Platform/PropertyList.h>

#include <cstddef>
#include <optional>
#include <variant>

namespace plugineditor {

struct Size {
    double width = 0, height = 0;
};
struct Parameter {
    size_t index = 0;
    float value = 0;
};
using Message = std::variant<Size, Parameter>;

PropertyList::Dictionary sizeMessage(double width, double height);
PropertyList::Dictionary parameterMessage(size_t index, float value);
// Nothing for a message of another kind, one with a member missing or of
// the wrong type, a size that is not a finite number from 1 to 16384, an
// index at or beyond `parameterCount`, or a value that is not finite.
std::optional<Message> readMessage(const PropertyList::Dictionary& message, size_t parameterCount);

}  // namespace plugineditor
