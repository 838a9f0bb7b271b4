/*
 * Adapts an editor shown by a plugin process to the host window's model. Each read takes one
 * message from the editor's channel and allows at most a second for the rest of it to arrive. A
 * size message is answered as a resize, and a parameter message is applied to the unit. processEnd
 * reports the unit's invalidation error, if it has one.
 */
#include "PluginProcessEditorModel.h"

#include "PluginProcessChannel.h"
#include "PluginProcessEditorMessages.h"

#include <chrono>

namespace {

// The rest of a message whose first bytes have come may take this long.
constexpr auto kMessageDeadline = std::chrono::seconds(1);

}  // namespace

PluginProcessEditorModel::PluginProcessEditorModel(const std::shared_ptr<PluginProcessUnit>& unit,
                                                   PluginProcessUnit::Editor editor, std::string name)
    : unit_(unit), editor_(std::move(editor)), name_(std::move(name)) {}

EmbeddedEditorModel::Said PluginProcessEditorModel::read() {
    PropertyList::Dictionary message;
    const auto outcome = PluginProcessChannel(editor_.channel.get())
                             .receive(&message, std::chrono::steady_clock::now() + kMessageDeadline);
    // Any outcome other than Done tells the window the channel has ended, so it stops reading.
    if (outcome != PluginProcessChannel::Outcome::Done) return {Said::Kind::Ended};
    const auto unit = unit_.lock();
    // A unit that is already gone yields an empty Said: the message is dropped, but the window
    // keeps reading.
    if (!unit) return {};
    const auto read = plugineditor::readMessage(message, unit->parameterCount());
    // Both an unusable message and an applied parameter answer with an empty Said, which asks the
    // window for no change.
    if (!read) return {};  // nothing this host knows how to use
    if (const auto* size = std::get_if<plugineditor::Size>(&*read)) return {Said::Kind::Size, size->width, size->height};
    const auto& parameter = std::get<plugineditor::Parameter>(*read);
    unit->adoptEditorValue(parameter.index, parameter.value);
    return {};
}

std::optional<std::string> PluginProcessEditorModel::processEnd() const {
    const auto unit = unit_.lock();
    const NSErrorPtr failure = unit ? unit->invalidationError() : nullptr;
    if (!failure) return std::nullopt;
    return failure->localizedDescription;
}
