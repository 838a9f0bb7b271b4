// LV2 plugins' own editors through suil.
#include "LV2PluginViewController.h"

#include "LV2EditorModel.h"
#include "WindowSystem.h"

#include <Platform/AppKit.h>
#include <Platform/Foundation.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/ui/ui.h>
#include <lv2/urid/urid.h>
#include <suil/suil.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

constexpr const char* kContainerType = LV2_UI__Gtk3UI;
// Editors of these kinds can share this GTK 3 process; GTK 2 and Qt ones cannot.
constexpr const char* kShownTypes[] = {LV2_UI__X11UI, LV2_UI__Gtk3UI};
constexpr guint kUpdateIntervalMs = 33;
constexpr float kUpdateRate = 30.0f;

// What an editor may ask for. Instance and data access are not among them:
// they would let the editor call into the plugin from the main thread while
// it renders.
constexpr const char* kOfferedFeatures[] = {
    LV2_URID__map,       LV2_URID__unmap,         LV2_UI__parent,       LV2_UI__resize,
    LV2_UI__idleInterface, LV2_OPTIONS__options,  LV2_UI__portMap,      LV2_UI__fixedSize,
    LV2_UI__noUserResize, LV2_UI_PREFIX "makeResident",
};

bool offered(const char* uri) {
    for (const char* feature : kOfferedFeatures)
        if (std::strcmp(feature, uri) == 0) return true;
    return false;
}

// The first feature the editor requires that is not offered here.
std::optional<std::string> firstMissingFeature(const LV2EditorDescription& editor) {
    for (const std::string& feature : editor.requiredFeatures)
        if (!offered(feature.c_str())) return feature;
    return std::nullopt;
}

// The kind of editor among those shown here, or null.
const char* shownType(const LV2EditorDescription& editor) {
    for (const std::string& type : editor.classes)
        for (const char* shown : kShownTypes)
            if (type == shown && suil_ui_supported(kContainerType, shown) > 0) return shown;
    return nullptr;
}

// X errors raised while it is set are caught instead of reaching GDK's
// handler, which would end the process. pop() answers the first one caught.
class XErrorTrap {
public:
    XErrorTrap() : display_(gdk_display_get_default()) {
        if (x11()) gdk_x11_display_error_trap_push(display_);
    }
    ~XErrorTrap() {
        if (x11() && !popped_) gdk_x11_display_error_trap_pop_ignored(display_);
    }
    XErrorTrap(const XErrorTrap&) = delete;
    XErrorTrap& operator=(const XErrorTrap&) = delete;
    int pop() {
        if (!x11() || popped_) return 0;
        popped_ = true;
        return gdk_x11_display_error_trap_pop(display_);
    }

private:
    bool x11() const { return display_ && GDK_IS_X11_DISPLAY(display_); }
    GdkDisplay* display_;
    bool popped_ = false;
};

void syncWindowSystem() {
    GdkDisplay* display = gdk_display_get_default();
    if (display && GDK_IS_X11_DISPLAY(display)) gdk_display_sync(display);
}

// Installed when this library is loaded.
const bool factoryInstalled = [] {
    setLV2EditorViewFactory([](std::shared_ptr<LV2EditorModel> model) -> std::shared_ptr<NSViewController> {
        const auto choice = LV2PluginViewController::chooseEditor(*model);
        if (!choice) return nullptr;
        std::shared_ptr<LV2PluginViewController> controller;
        dispatchSyncMain([&] { controller = LV2PluginViewController::make(model, *choice); });
        return controller;
    });
    return true;
}();

} // namespace

// The suil instance and what it was given; lives on the main thread.
class LV2PluginViewController::Session {
public:
    Session(std::shared_ptr<LV2EditorModel> model, const LV2EditorChoice& choice)
        : model_(std::move(model)), choice_(choice) {}
    ~Session() { close(); }

    bool open(std::weak_ptr<NSViewController> owner);
    GtkWidget* widget() const { return widget_; }
    void close();

private:
    static void write(SuilController controller, uint32_t port, uint32_t size, uint32_t protocol, const void* buffer);
    static uint32_t portIndex(SuilController controller, const char* symbol);
    static int resize(LV2UI_Feature_Handle handle, int width, int height);
    static gboolean update(gpointer data);

    void makeFeatures();
    void sendControl(uint32_t port, float value);
    void sendChanges();
    void followSize();

    std::shared_ptr<LV2EditorModel> model_;
    LV2EditorChoice choice_;
    std::weak_ptr<NSViewController> owner_;
    SuilHost* host_ = nullptr;
    SuilInstance* instance_ = nullptr;
    GtkWidget* widget_ = nullptr;
    guint updateSource_ = 0;
    bool attached_ = false;
    LV2_URID eventTransfer_ = 0;
    std::vector<float> sent_;  // by port index: the control value the editor last has
    NSSize naturalSize_{};

    float sampleRate_ = 44100.0f, updateRate_ = kUpdateRate;
    std::vector<LV2_Options_Option> options_;
    LV2UI_Resize resize_{};
    std::vector<LV2_Feature> features_;
    std::vector<const LV2_Feature*> featureList_;
};

void LV2PluginViewController::Session::makeFeatures() {
    LV2EditorModel& model = *model_;
    const LV2_URID floatType = model.mapURI(LV2_ATOM__Float);
    sampleRate_ = float(model.sampleRate());
    options_ = {
        {LV2_OPTIONS_INSTANCE, 0, model.mapURI(LV2_PARAMETERS__sampleRate), sizeof(float), floatType, &sampleRate_},
        {LV2_OPTIONS_INSTANCE, 0, model.mapURI(LV2_UI__updateRate), sizeof(float), floatType, &updateRate_},
        {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr},
    };
    resize_ = LV2UI_Resize{this, resize};
    features_ = {
        {LV2_URID__map, model.uridMap()},
        {LV2_URID__unmap, model.uridUnmap()},
        {LV2_UI__idleInterface, nullptr},
        {LV2_UI__resize, &resize_},
        {LV2_OPTIONS__options, options_.data()},
    };
    featureList_.clear();
    for (const LV2_Feature& feature : features_) featureList_.push_back(&feature);
    featureList_.push_back(nullptr);
}

bool LV2PluginViewController::Session::open(std::weak_ptr<NSViewController> owner) {
    owner_ = std::move(owner);
    eventTransfer_ = model_->mapURI(LV2_ATOM__eventTransfer);
    makeFeatures();
    sent_.assign(model_->ports().size(), std::nanf(""));
    host_ = suil_host_new(write, portIndex, nullptr, nullptr);
    if (!host_) return false;
    // An X error while the editor is made only refuses this editor.
    XErrorTrap trap;
    instance_ = suil_instance_new(host_, this, kContainerType, model_->pluginURI().c_str(), choice_.uiURI.c_str(),
                                  choice_.typeURI.c_str(), choice_.bundlePath.c_str(), choice_.binaryPath.c_str(),
                                  featureList_.data());
    const int xError = trap.pop();
    // The wrapper is held from here on, also when the editor is refused:
    // only its last reference, dropped after the instance is freed, stops
    // the timer through which suil drives the editor.
    if (instance_) {
        auto* widget = static_cast<GtkWidget*>(suil_instance_get_widget(instance_));
        if (widget && GTK_IS_WIDGET(widget)) widget_ = GTK_WIDGET(g_object_ref_sink(widget));
    }
    if (xError) {
        NSLog("[LV2] %s: making the editor %s caused the X error %d", model_->name().c_str(), choice_.uiURI.c_str(),
              xError);
        // suil stops the timer that drives the editor when its wrapper is
        // unrealized; this one never was, so the timer is stopped here, or
        // it would call into the freed editor.
        if (widget_) while (g_source_remove_by_user_data(widget_)) {}
        return false;
    }
    if (!instance_ || !widget_) return false;
    model_->attachEditor();
    attached_ = true;
    // The editor starts from the unit's values (those it set while it was
    // made included), as a host's editors do.
    sent_.assign(model_->ports().size(), std::nanf(""));
    sendChanges();
    updateSource_ = g_timeout_add(kUpdateIntervalMs, update, this);
    return true;
}

// Freed in the order suil needs: nothing calls into the editor once its
// instance is gone, and the unit outlives both.
void LV2PluginViewController::Session::close() {
    // An editor whose windows went first may cause X errors as it goes, and
    // so may the wrapper that held its window.
    XErrorTrap trap;
    if (updateSource_) g_source_remove(updateSource_);
    updateSource_ = 0;
    if (attached_) model_->detachEditor();
    attached_ = false;
    if (instance_) {
        // An editor with an X connection of its own destroys its window at
        // once: what this connection still holds for that window (a resize
        // of the wrapper being taken down) reaches the server first.
        syncWindowSystem();
        suil_instance_free(instance_);
    }
    instance_ = nullptr;
    if (host_) suil_host_free(host_);
    host_ = nullptr;
    if (widget_) g_object_unref(widget_);
    widget_ = nullptr;
}

void LV2PluginViewController::Session::write(SuilController controller, uint32_t port, uint32_t size,
                                             uint32_t protocol, const void* buffer) {
    auto* session = static_cast<Session*>(controller);
    const auto& ports = session->model_->ports();
    if (port >= ports.size() || !buffer) return;
    if (protocol == 0 && size == sizeof(float) && ports[port].kind == LV2EditorPort::Kind::controlInput) {
        float value;
        std::memcpy(&value, buffer, sizeof value);
        const AUParameterTreePtr tree = session->model_->parameterTree();
        if (AUParameterPtr parameter = tree ? tree->parameterWithAddress(port) : nullptr) {
            parameter->setValue(value);
            session->sent_[port] = parameter->value();
            session->model_->editorWroteControl(port, parameter->value());
        }
        return;
    }
    if (protocol == session->eventTransfer_ && size >= sizeof(LV2_Atom)) {
        const auto* atom = static_cast<const LV2_Atom*>(buffer);
        if (sizeof(LV2_Atom) + size_t(atom->size) > size) return;
        if (!session->model_->sendToPlugin(port, atom))
            NSLog("[LV2] %s: a message of the editor to port %u was dropped", session->model_->name().c_str(), port);
    }
}

uint32_t LV2PluginViewController::Session::portIndex(SuilController controller, const char* symbol) {
    auto* session = static_cast<Session*>(controller);
    for (const LV2EditorPort& port : session->model_->ports())
        if (symbol && port.symbol == symbol) return port.index;
    return LV2UI_INVALID_PORT_INDEX;
}

int LV2PluginViewController::Session::resize(LV2UI_Feature_Handle handle, int width, int height) {
    auto* session = static_cast<Session*>(handle);
    if (width <= 1 || height <= 1) return 1;
    if (auto owner = session->owner_.lock()) owner->setPreferredContentSize(NSMakeSize(width, height));
    return 0;
}

void LV2PluginViewController::Session::sendControl(uint32_t port, float value) {
    if (std::memcmp(&sent_[port], &value, sizeof value) == 0) return;
    sent_[port] = value;
    suil_instance_port_event(instance_, port, sizeof value, 0, &value);
}

// Parameters set elsewhere, the plugin's control outputs and its atom output events.
void LV2PluginViewController::Session::sendChanges() {
    const AUParameterTreePtr tree = model_->parameterTree();
    for (const LV2EditorPort& port : model_->ports()) {
        if (port.kind == LV2EditorPort::Kind::controlInput) {
            if (AUParameterPtr parameter = tree ? tree->parameterWithAddress(port.index) : nullptr)
                sendControl(port.index, parameter->value());
        } else if (port.kind == LV2EditorPort::Kind::controlOutput) {
            sendControl(port.index, model_->outputValue(port.index));
        }
    }
    model_->drainFromPlugin([this](uint32_t port, const LV2_Atom* atom) {
        suil_instance_port_event(instance_, port, uint32_t(sizeof(LV2_Atom) + atom->size), eventTransfer_, atom);
    });
}

// An editor that resizes its own window (rather than through ui:resize)
// changes what the wrapper asks for; that too becomes the preferred size.
void LV2PluginViewController::Session::followSize() {
    GtkRequisition minimum{}, natural{};
    gtk_widget_get_preferred_size(widget_, &minimum, &natural);
    const NSSize size = NSMakeSize(natural.width, natural.height);
    if (size.width == naturalSize_.width && size.height == naturalSize_.height) return;
    naturalSize_ = size;
    auto owner = owner_.lock();
    if (!owner || size.width <= 1 || size.height <= 1) return;
    const NSSize preferred = owner->preferredContentSize();
    if (preferred.width != size.width || preferred.height != size.height) owner->setPreferredContentSize(size);
}

gboolean LV2PluginViewController::Session::update(gpointer data) {
    auto* session = static_cast<Session*>(data);
    session->sendChanges();
    session->followSize();
    return G_SOURCE_CONTINUE;
}

std::optional<LV2EditorChoice> LV2PluginViewController::chooseEditor(const LV2EditorModel& model) {
    const char* name = model.name().c_str();
    for (const LV2EditorDescription& editor : model.editors()) {
        const char* uri = editor.uri.c_str();
        const char* type = shownType(editor);
        if (!type) {
            NSLog("[LV2] %s: the editor %s is of a kind this host cannot show", name, uri);
            continue;
        }
        if (const auto missing = firstMissingFeature(editor)) {
            NSLog("[LV2] %s: the editor %s requires the feature %s, which this host does not offer", name, uri,
                  missing->c_str());
            continue;
        }
        return LV2EditorChoice{editor.uri, type, editor.bundlePath, editor.binaryPath};
    }
    NSLog("[LV2] %s: no editor of its own -> the generic editor", name);
    return std::nullopt;
}

std::shared_ptr<LV2PluginViewController> LV2PluginViewController::make(std::shared_ptr<LV2EditorModel> model,
                                                                      const LV2EditorChoice& choice) {
    if (!windowSystemReady()) return nullptr;
    const std::string name = model->name();
    std::shared_ptr<LV2PluginViewController> controller(new LV2PluginViewController());
    controller->session_ = std::make_shared<Session>(std::move(model), choice);
    if (!controller->session_->open(controller)) {
        NSLog("[LV2] %s: the editor %s could not be made", name.c_str(), choice.uiURI.c_str());
        controller->session_.reset();
        return nullptr;
    }
    NSLog("[LV2] %s: the editor %s (%s) is shown through suil", name.c_str(), choice.uiURI.c_str(),
          choice.typeURI.c_str());
    GtkWidget* widget = controller->session_->widget();
    atk_object_set_name(gtk_widget_get_accessible(widget), (name + " editor").c_str());
    controller->setView(NSView::viewWithWidget(widget));
    return controller;
}

LV2PluginViewController::~LV2PluginViewController() {
    if (!session_) return;
    if (isMainThread()) {
        session_->close();
        return;
    }
    dispatchAsyncMain([session = std::move(session_)] { session->close(); });
}
