// The probe's own editor: a plain Xlib window (on a display connection of
// its own, as toolkit-based plugin editors have) inside the window the host
// gives as ui:parent. It records what it is sent into the file named by
// SORVANE_LV2_PROBE_UI_LOG, one line each:
//
//   instantiate                       the editor was made
//   control <port> <value>            a control value (protocol 0)
//   atom <port> <type URI> [<value>]  an atom (atom:eventTransfer); the value of an atom:Int
//   click                             the pointer was pressed in the editor's window
//   cleanup                           the editor was freed
//
// When made it sets the gain (port 1) to 0.25, sends an atom:Int 77 to the
// atom input (port 0) and asks for 320 x 200 (ui:resize); a click sets the
// gain to 0.75, sends 88 and asks for 400 x 260. Its window is filled with
// one colour, so that a picture of it shows whether it was drawn.
//
// The second editor of the bundle (for keys) requires a feature no host has;
// a host that instantiates it anyway gets an editor that records
// "instantiate keys".
#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/ui/ui.h>
#include <lv2/urid/urid.h>

#include <X11/Xlib.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr unsigned long kFill = 0x2f6fb5;

struct Editor {
    LV2UI_Write_Function write = nullptr;
    LV2UI_Controller controller = nullptr;
    LV2_URID_Map* map = nullptr;
    LV2_URID_Unmap* unmap = nullptr;
    const LV2UI_Resize* resize = nullptr;
    LV2_URID atomInt = 0, eventTransfer = 0;
    Display* display = nullptr;
    Window window = 0;
    FILE* log = nullptr;
};

void logLine(Editor* editor, const char* format, ...) __attribute__((format(printf, 2, 3)));
void logLine(Editor* editor, const char* format, ...) {
    if (!editor->log) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(editor->log, format, args);
    va_end(args);
    std::fputc('\n', editor->log);
    std::fflush(editor->log);
}

const void* feature(const LV2_Feature* const* features, const char* uri) {
    for (; features && *features; ++features)
        if (std::strcmp((*features)->URI, uri) == 0) return (*features)->data;
    return nullptr;
}

void setGain(Editor* editor, float value) { editor->write(editor->controller, 1, sizeof value, 0, &value); }

void sendInt(Editor* editor, int32_t value) {
    const LV2_Atom_Int atom{{sizeof(int32_t), editor->atomInt}, value};
    editor->write(editor->controller, 0, sizeof atom, editor->eventTransfer, &atom);
}

void askForSize(Editor* editor, int width, int height) {
    XResizeWindow(editor->display, editor->window, unsigned(width), unsigned(height));
    XFlush(editor->display);
    if (editor->resize) editor->resize->ui_resize(editor->resize->handle, width, height);
}

LV2UI_Handle instantiate(const LV2UI_Descriptor* descriptor, const char*, const char*, LV2UI_Write_Function write,
                         LV2UI_Controller controller, LV2UI_Widget* widget, const LV2_Feature* const* features) {
    auto* editor = new Editor();
    if (const char* path = std::getenv("SORVANE_LV2_PROBE_UI_LOG")) editor->log = std::fopen(path, "a");
    if (std::strstr(descriptor->URI, "keys")) {
        logLine(editor, "instantiate keys");
        *widget = nullptr;
        return editor;
    }
    editor->write = write;
    editor->controller = controller;
    editor->map = static_cast<LV2_URID_Map*>(const_cast<void*>(feature(features, LV2_URID__map)));
    editor->unmap = static_cast<LV2_URID_Unmap*>(const_cast<void*>(feature(features, LV2_URID__unmap)));
    editor->resize = static_cast<const LV2UI_Resize*>(feature(features, LV2_UI__resize));
    const void* parent = feature(features, LV2_UI__parent);
    editor->display = XOpenDisplay(nullptr);
    if (!editor->map || !parent || !editor->display) {
        if (editor->display) XCloseDisplay(editor->display);
        if (editor->log) std::fclose(editor->log);
        delete editor;
        return nullptr;
    }
    editor->atomInt = editor->map->map(editor->map->handle, LV2_ATOM__Int);
    editor->eventTransfer = editor->map->map(editor->map->handle, LV2_ATOM__eventTransfer);
    editor->window = XCreateSimpleWindow(editor->display, Window(reinterpret_cast<uintptr_t>(parent)), 0, 0, 320, 200, 0,
                                         0, kFill);
    XSelectInput(editor->display, editor->window, ButtonPressMask | ExposureMask);
    XMapRaised(editor->display, editor->window);
    // The window is handed to the host, which works on it over its own
    // connection: it must exist in the server by then.
    XSync(editor->display, False);
    *widget = reinterpret_cast<LV2UI_Widget>(uintptr_t(editor->window));
    logLine(editor, "instantiate");
    askForSize(editor, 320, 200);
    setGain(editor, 0.25f);
    sendInt(editor, 77);
    return editor;
}

void cleanup(LV2UI_Handle handle) {
    auto* editor = static_cast<Editor*>(handle);
    logLine(editor, "cleanup");
    if (editor->display) {
        XDestroyWindow(editor->display, editor->window);
        XCloseDisplay(editor->display);
    }
    if (editor->log) std::fclose(editor->log);
    delete editor;
}

void portEvent(LV2UI_Handle handle, uint32_t port, uint32_t size, uint32_t protocol, const void* buffer) {
    auto* editor = static_cast<Editor*>(handle);
    if (protocol == 0 && size == sizeof(float)) {
        logLine(editor, "control %u %g", port, double(*static_cast<const float*>(buffer)));
        return;
    }
    if (protocol != editor->eventTransfer || size < sizeof(LV2_Atom)) return;
    const auto* atom = static_cast<const LV2_Atom*>(buffer);
    const char* type = editor->unmap ? editor->unmap->unmap(editor->unmap->handle, atom->type) : nullptr;
    if (atom->type == editor->atomInt && atom->size == sizeof(int32_t))
        logLine(editor, "atom %u %s %d", port, type ? type : "?", reinterpret_cast<const LV2_Atom_Int*>(atom)->body);
    else
        logLine(editor, "atom %u %s", port, type ? type : "?");
}

// Handles the window's events: the host calls this about 30 times a second.
int idle(LV2UI_Handle handle) {
    auto* editor = static_cast<Editor*>(handle);
    if (!editor->display) return 0;
    while (XPending(editor->display)) {
        XEvent event;
        XNextEvent(editor->display, &event);
        if (event.type != ButtonPress) continue;
        logLine(editor, "click");
        setGain(editor, 0.75f);
        sendInt(editor, 88);
        askForSize(editor, 400, 260);
    }
    return 0;
}

const void* extensionData(const char* uri) {
    static const LV2UI_Idle_Interface idleInterface{idle};
    return std::strcmp(uri, LV2_UI__idleInterface) == 0 ? &idleInterface : nullptr;
}

const LV2UI_Descriptor kDescriptors[] = {
    {"urn:sorvane:test:lv2:probe#ui", instantiate, cleanup, portEvent, extensionData},
    {"urn:sorvane:test:lv2:keys#ui", instantiate, cleanup, portEvent, extensionData},
};

} // namespace

extern "C" LV2_SYMBOL_EXPORT const LV2UI_Descriptor* lv2ui_descriptor(uint32_t index) {
    return index < sizeof kDescriptors / sizeof kDescriptors[0] ? &kDescriptors[index] : nullptr;
}
