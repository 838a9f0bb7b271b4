// The plugin's own editor, shown by its plugin process for the host: made
// through suil as a host makes it in process (the UI library's LV2 editor
// view, editing/LV2EditorModel.h), inside a plug window that the host embeds
// into its editor window (XEmbed: a GtkPlug here, a GtkSocket in the host).
//
// The editor's port traffic with the plugin stays in this process, where
// both live (its messages reach the plugin at the start of the next render,
// the plugin's outputs reach it on the main loop). What the host must learn
// goes over the editor's channel, a socket pair whose end the host passes
// with the request that opens the editor (PluginProcessEditorMessages.h):
// every control the editor writes, and every size it asks for. The host
// closes its end when its window closes; the editor is then freed.
//
// Threads: the process's main thread, which runs the main loop.
#pragma once

#include "OwnedFd.h"

#include <Platform/NSView.h>

#include <glib.h>

#include <functional>
#include <memory>
#include <string>

class LV2InstrumentUnit;

class PluginProcessEditor : private NSKeyValueObserving {
public:
    // Makes the plugin's editor in a plug window; nothing, with why, when
    // the plugin has no editor this process can show or it cannot be made.
    // `ended` runs on the main loop once the host has closed its end of the
    // channel (or it broke): the owner then frees the editor.
    static std::unique_ptr<PluginProcessEditor> open(const std::shared_ptr<LV2InstrumentUnit>& unit, OwnedFd channel,
                                                     std::function<void()> ended, std::string* why);
    ~PluginProcessEditor() override;
    PluginProcessEditor(const PluginProcessEditor&) = delete;
    PluginProcessEditor& operator=(const PluginProcessEditor&) = delete;

    // Whether the host has closed its end of the channel (its window has
    // closed), whether or not the main loop has told yet.
    bool hostHasLetGo() const;
    // The plug window the host embeds.
    unsigned long plugWindow() const;
    // The size the editor asks for now.
    NSSize size() const;

private:
    PluginProcessEditor(std::shared_ptr<LV2InstrumentUnit> unit, OwnedFd channel, std::function<void()> ended);
    void observeValueForKeyPath(const std::string& keyPath, const void* object, const NSKeyValueChange& change,
                                void* context) override;
    void sizeChanged(NSSize size);
    void controlWritten(uint32_t port, float value);
    static int onChannel(int fd, GIOCondition condition, void* self);
    void hostLetGo();

    std::shared_ptr<LV2InstrumentUnit> unit_;
    OwnedFd channel_;
    std::function<void()> ended_;
    class Model;
    std::shared_ptr<Model> model_;
    NSViewControllerPtr controller_;
    GtkWidget* plug_ = nullptr;
    unsigned watch_ = 0;
    bool observing_ = false;
    NSSize lastSize_{};
    // Dropped when the editor goes: size changes told on another thread
    // reach the main loop only while it lives.
    std::shared_ptr<PluginProcessEditor*> self_;
};
