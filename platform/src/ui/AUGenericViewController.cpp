// The generic parameter editor: a slider for every parameter of any unit.
#include <Platform/CoreAudioKit.h>

#include "ParameterControls.h"
#include "WindowSystem.h"

#include <gtk/gtk.h>

namespace {

// Long parameter lists scroll instead of making the window taller than this.
constexpr int kMaxContentHeight = 560;

// Shown instead of the parameter grid when there is nothing to edit; the dim-label style class
// marks it as secondary text.
GtkWidget* emptyNotice() {
    GtkWidget* notice = gtk_label_new("This audio unit has no parameters.");
    gtk_style_context_add_class(gtk_widget_get_style_context(notice), "dim-label");
    return notice;
}

} // namespace

AUCocoaUIBase::~AUCocoaUIBase() = default;

// Returns null rather than a controller while the window system is not ready, so callers must
// check the result before loading a view.
std::shared_ptr<AUGenericViewController> AUGenericViewController::init() {
    if (!windowSystemReady()) return nullptr;
    return std::make_shared<AUGenericViewController>();
}

void AUGenericViewController::loadView() {
    const AUParameterTreePtr tree = unit_ ? unit_->parameterTree() : nullptr;
    // A missing unit, a unit without a parameter tree, or a tree with no parameters all lead to
    // the notice rather than an empty grid.
    const bool hasParameters = tree && !tree->allParameters().empty();
    GtkWidget* content = hasParameters ? makeParameterGrid(tree->allParameters()) : emptyNotice();
    g_object_set(content, "margin", 16, nullptr);

    GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
    // Never scrolls sideways, and scrolls vertically only once the content's natural height passes
    // kMaxContentHeight.
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_propagate_natural_width(GTK_SCROLLED_WINDOW(scroller), TRUE);
    gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroller), TRUE);
    gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroller), kMaxContentHeight);
    gtk_container_add(GTK_CONTAINER(scroller), content);
    atk_object_set_name(gtk_widget_get_accessible(scroller), "Parameters");
    setView(NSView::viewWithWidget(scroller));
}
