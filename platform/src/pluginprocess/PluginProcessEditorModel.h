// The plugin's own editor that a plugin process shows, as the host's window
// sees it (editing/EmbeddedEditorModel.h): the plug window and the editor's
// channel that PluginProcessUnit::openEditor got, the controls the editor
// writes applied to the unit's forwarded parameters. The unit is held
// weakly: a window never keeps a unit (and its process) alive.
#pragma once

#include "PluginProcessUnit.h"

#include "editing/EmbeddedEditorModel.h"

#include <memory>
#include <string>

class PluginProcessEditorModel : public EmbeddedEditorModel {
public:
    PluginProcessEditorModel(const std::shared_ptr<PluginProcessUnit>& unit, PluginProcessUnit::Editor editor,
                             std::string name);

    const std::string& name() const override { return name_; }
    unsigned long plugWindow() const override { return editor_.plugWindow; }
    double width() const override { return editor_.width; }
    double height() const override { return editor_.height; }
    int channel() const override { return editor_.channel.get(); }
    Said read() override;
    std::optional<std::string> processEnd() const override;

private:
    std::weak_ptr<PluginProcessUnit> unit_;
    PluginProcessUnit::Editor editor_;
    const std::string name_;
};
