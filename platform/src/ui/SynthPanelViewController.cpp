// The built-in instruments' panel.
#include "SynthPanelViewController.h"

#include "InstrumentPanelModel.h"
#include "ParameterControls.h"

#include <gtk/gtk.h>

#include <string>
#include <vector>

namespace {

// Period at which the program list catches up with the model's current patch.
constexpr guint kRefreshIntervalMs = 200;

// Installed when this library is loaded.
const bool panelInstalled = [] {
    setInstrumentPanelFactory([](std::shared_ptr<InstrumentPanelModel> model) -> std::shared_ptr<NSViewController> {
        // A new panel per model; no widget is made until loadView runs.
        return std::make_shared<SynthPanelViewController>(std::move(model));
    });
    return true;
}();

// Lives as long as the program list.
struct ProgramList {
    // Shared so the model lives as long as the list's callbacks can reach it.
    std::shared_ptr<InstrumentPanelModel> model;
    GtkWidget* list = nullptr;
    // Kept to block row-selected while the list follows the model.
    gulong selectedHandler = 0;
    guint refresh = 0;
};

void selectCurrentPatch(ProgramList& programs) {
    const size_t patch = programs.model->currentPatch();
    GtkListBoxRow* row = gtk_list_box_get_row_at_index(GTK_LIST_BOX(programs.list), int(patch));
    // Nothing to do when the patch has no row (index past the last) or is already selected.
    if (!row || gtk_list_box_get_selected_row(GTK_LIST_BOX(programs.list)) == row) return;
    // Blocked so a selection that came from the model is not sent back to it through choosePatch.
    g_signal_handler_block(programs.list, programs.selectedHandler);
    gtk_list_box_select_row(GTK_LIST_BOX(programs.list), row);
    g_signal_handler_unblock(programs.list, programs.selectedHandler);
}

void onPatchSelected(GtkListBox*, GtkListBoxRow* row, gpointer data) {
    // row is null when the selection is cleared.
    if (!row) return;
    auto* programs = static_cast<ProgramList*>(data);
    // Row index equals patch index because rows are only appended, in patch order.
    programs->model->choosePatch(size_t(gtk_list_box_row_get_index(row)));
}

GtkWidget* makeProgramList(const std::shared_ptr<InstrumentPanelModel>& model) {
    GtkWidget* list = gtk_list_box_new();
    gtk_list_box_set_selection_mode(GTK_LIST_BOX(list), GTK_SELECTION_BROWSE);
    atk_object_set_name(gtk_widget_get_accessible(list), "Program");
    const std::vector<std::string> names = model->patchNames();
    for (size_t i = 0; i < names.size(); ++i) {
        // Numbered from 1 while patches count from 0: patch 0 is shown as "1  " followed by its
        // name.
        const std::string text = std::to_string(i + 1) + "  " + names[i];
        GtkWidget* label = gtk_label_new(text.c_str());
        gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
        g_object_set(label, "margin-start", 8, "margin-end", 24, "margin-top", 3, "margin-bottom", 3, nullptr);
        gtk_list_box_insert(GTK_LIST_BOX(list), label, -1);
        GtkListBoxRow* row = gtk_list_box_get_row_at_index(GTK_LIST_BOX(list), int(i));
        // The accessible name is the patch name alone, without the number.
        atk_object_set_name(gtk_widget_get_accessible(GTK_WIDGET(row)), names[i].c_str());
    }
    auto* programs = new ProgramList{model, list};
    programs->selectedHandler = g_signal_connect(list, "row-selected", G_CALLBACK(onPatchSelected), programs);
    // Shows the current patch at once instead of after the first tick.
    selectCurrentPatch(*programs);
    // A program set by MIDI or a restored state shows here too.
    programs->refresh = g_timeout_add(kRefreshIntervalMs, [](gpointer data) -> gboolean {
        selectCurrentPatch(*static_cast<ProgramList*>(data));
        return G_SOURCE_CONTINUE;
    }, programs);
    g_signal_connect(list, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* programs = static_cast<ProgramList*>(data);
                         // Stops the timer at destroy, so selectCurrentPatch never touches a list
                         // that is gone while its data still lives.
                         if (programs->refresh) g_source_remove(programs->refresh);
                         programs->refresh = 0;
                     }),
                     programs);
    // Frees the program state with the list's data.
    g_object_set_data_full(G_OBJECT(list), "sorvane-program-list", programs,
                           [](gpointer data) { delete static_cast<ProgramList*>(data); });
    return list;
}

GtkWidget* framed(const char* title, GtkWidget* child) {
    GtkWidget* frame = gtk_frame_new(title);
    g_object_set(child, "margin", 8, nullptr);
    gtk_container_add(GTK_CONTAINER(frame), child);
    return frame;
}

} // namespace

SynthPanelViewController::SynthPanelViewController(std::shared_ptr<InstrumentPanelModel> model)
    : model_(std::move(model)) {
    // Set here, so the size is known before any view is loaded.
    setPreferredContentSize(kPreferredSize);
}

void SynthPanelViewController::loadView() {
    GtkWidget* panel = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 16);
    g_object_set(panel, "margin", 16, nullptr);
    // The program list keeps its natural width; the Sound frame takes the remaining space.
    gtk_box_pack_start(GTK_BOX(panel), framed("Program", makeProgramList(model_)), FALSE, FALSE, 0);
    AUParameterTreePtr tree = model_->parameterTree();
    // With no parameter tree the grid has no rows, though its timer still runs.
    GtkWidget* sound = framed("Sound", makeParameterGrid(tree ? tree->allParameters() : std::vector<AUParameterPtr>{}));
    gtk_box_pack_start(GTK_BOX(panel), sound, TRUE, TRUE, 0);
    const std::string name = model_->name().value_or("Instrument");
    atk_object_set_name(gtk_widget_get_accessible(panel), (name + " panel").c_str());
    setView(NSView::viewWithWidget(panel));
}
