/*
 * Builds and checks the two kinds of editor-channel message. readMessage turns a dictionary back
 * into a Size or a Parameter only when every member passes its check, and gives nothing otherwise.
 */
#include "PluginProcessEditorMessages.h"

#include "PluginProcessChannel.h"

#include <cmath>

namespace plugineditor {

namespace {

constexpr double kLargestExtent = 16384;

// An absent extent fails, and so do NaN, infinity, and anything below 1 or above 16384; 1 and
// 16384 themselves pass.
bool usableExtent(const std::optional<double>& extent) {
    return extent && std::isfinite(*extent) && *extent >= 1 && *extent <= kLargestExtent;
}

}  // namespace

PropertyList::Dictionary sizeMessage(double width, double height) {
    return {{"op", "size"}, {"width", width}, {"height", height}};
}

PropertyList::Dictionary parameterMessage(size_t index, float value) {
    return {{"op", "parameter"}, {"index", int64_t(index)}, {"value", double(value)}};
}

std::optional<Message> readMessage(const PropertyList::Dictionary& message, size_t parameterCount) {
    namespace msg = pluginprocessmessage;
    const auto op = msg::text(message, "op");
    if (op == "size") {
        const auto width = msg::number(message, "width");
        const auto height = msg::number(message, "height");
        if (!usableExtent(width) || !usableExtent(height)) return std::nullopt;
        return Size{*width, *height};
    }
    if (op == "parameter") {
        const PropertyList* index = msg::member(message, "index");
        const auto value = msg::number(message, "value");
        // With a parameterCount of 8, indexes 0 to 7 pass; a count of 0 rejects every parameter
        // message.
        if (!index || !index->integer() || *index->integer() < 0 || uint64_t(*index->integer()) >= parameterCount)
            return std::nullopt;
        // Finiteness is checked after narrowing to float, so a finite double too large for float,
        // such as 1e300, becomes infinity and is refused.
        if (!value || !std::isfinite(float(*value))) return std::nullopt;
        return Parameter{size_t(*index->integer()), float(*value)};
    }
    return std::nullopt;
}

}  // namespace plugineditor
