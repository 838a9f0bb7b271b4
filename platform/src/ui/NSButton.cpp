// Push buttons: GTK buttons whose action gets the button as sender.
#include <Platform/NSWindow.h>

#include "WindowSystem.h"

#include <gtk/gtk.h>

#include <cmath>
#include <string>

namespace {

using ViewReference = std::weak_ptr<NSView>;

// Destroy notifier for the clicked handler's data: the weak reference is deleted together with the
// signal connection.
void deleteViewReference(gpointer data, GClosure*) { delete static_cast<ViewReference*>(data); }

// Small controls have tighter padding; a font given in points becomes the
// label's size (one point per pixel, as on a screen at 1x).
std::string styleFor(NSControlSize size, const std::optional<NSFont>& font) {
    std::string css = "button {";
    // Example: a small button with no font gets "button { padding: 2px 8px; min-height: 20px; }",
    // and a regular one gets "button { }".
    if (size == NSControlSizeSmall || size == NSControlSizeMini) css += " padding: 2px 8px; min-height: 20px;";
    // Example: 11.6 points rounds to 12, giving "font-size: 12px;".
    if (font) css += " font-size: " + std::to_string(int(std::lround(font->pointSize))) + "px;";
    return css + " }";
}

} // namespace

NSButton::NSButton(GtkWidget* widget, Action action) : NSView(widget), action_(std::move(action)) {}

// The provider is created only by applyStyle, so it is still null for a button whose size and font
// were never set.
NSButton::~NSButton() { releaseObject(styleProvider_); }

std::shared_ptr<NSButton> NSButton::buttonWithTitle(const std::string& title, Action action) {
    if (!windowSystemReady()) return nullptr;
    std::shared_ptr<NSButton> button(new NSButton(gtk_button_new_with_label(title.c_str()), std::move(action)));
    track(button);
    // The handler holds only a weak reference, so a click after the button object is released
    // finds nothing to call.
    g_signal_connect_data(button->widget(), "clicked", G_CALLBACK(onClicked), new ViewReference(button),
                          deleteViewReference, GConnectFlags(0));
    return button;
}

void NSButton::onClicked(GtkWidget*, void* data) {
    auto view = static_cast<ViewReference*>(data)->lock();
    auto* button = static_cast<NSButton*>(view.get());
    if (button && button->action_) button->action_(button);
}

std::string NSButton::title() const {
    const char* label = gtk_button_get_label(GTK_BUTTON(widget()));
    return label ? label : "";
}

void NSButton::setControlSize(NSControlSize size) {
    controlSize_ = size;
    applyStyle();
}

void NSButton::setFont(const NSFont& font) {
    font_ = font;
    applyStyle();
}

void NSButton::applyStyle() {
    GtkStyleContext* context = gtk_widget_get_style_context(widget());
    // One provider per button, added once at application priority so it overrides the theme; later
    // calls reload its CSS, replacing the earlier rule.
    if (!styleProvider_) {
        styleProvider_ = gtk_css_provider_new();
        gtk_style_context_add_provider(context, GTK_STYLE_PROVIDER(styleProvider_),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    gtk_css_provider_load_from_data(GTK_CSS_PROVIDER(styleProvider_), styleFor(controlSize_, font_).c_str(), -1,
                                    nullptr);
}

void NSButton::setToolTip(const std::string& toolTip) { gtk_widget_set_tooltip_text(widget(), toolTip.c_str()); }

std::string NSButton::toolTip() const {
    // GTK returns a newly allocated copy, which is freed once copied.
    gchar* text = gtk_widget_get_tooltip_text(widget());
    std::string result = text ? text : "";
    g_free(text);
    return result;
}

// Requesting -1 by -1 clears any size request, so the button falls back to the natural size of its
// label and style.
void NSButton::sizeToFit() { gtk_widget_set_size_request(widget(), -1, -1); }

// Emits "clicked" as a real click does, so the action runs through onClicked.
void NSButton::performClick() { gtk_button_clicked(GTK_BUTTON(widget())); }
