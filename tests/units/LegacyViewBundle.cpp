// The view bundle that the test units with a legacy view name (TestUnits.h):
// two classes, one that makes views and one that makes none.
#include <Platform/CoreAudioKit.h>

#include <gtk/gtk.h>

#include <cmath>

namespace {

// A view of the size it is asked for, which tests find by its accessible name.
class LegacyView : public NSObject, public AUCocoaUIBase {
public:
    NSViewPtr uiViewForAudioUnit(AudioUnit audioUnit, NSSize size) override {
        if (!audioUnit) return nullptr;
        GtkWidget* label = gtk_label_new("Legacy view");
        gtk_widget_set_size_request(label, int(std::lround(size.width)), int(std::lround(size.height)));
        atk_object_set_name(gtk_widget_get_accessible(label), "Legacy view");
        return NSView::viewWithWidget(label);
    }
};

class NotAView : public NSObject {};

} // namespace

extern "C" __attribute__((visibility("default"))) NSObject* SorvaneTestLegacyView() { return new LegacyView(); }
extern "C" __attribute__((visibility("default"))) NSObject* SorvaneTestNotAView() { return new NotAView(); }
