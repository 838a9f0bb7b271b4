/*
 * Finds elements of one process in the AT-SPI accessibility tree and reads their state. A lookup
 * walks the desktop's applications, takes those whose process id matches, clears their cache and
 * searches each subtree by name and optional role. find and waitUntilGone repeat that lookup
 * through hosttest::waitUntil, while exists tries it once. An Accessible holds one GObject
 * reference to its element, which its destructor releases; it can be moved but not copied. Each
 * query fetches an interface (component, state set, value, action) and releases it before
 * returning.
 */
#include "Accessibility.h"

#include "DesktopSession.h"
#include "HostProcess.h"

#include <atspi/atspi.h>

#include <climits>

namespace uitest {

namespace {

// The static initialiser runs atspi_init once per process, however many lookups call this.
void initialise() {
    static const bool ready = [] {
        atspi_init();
        return true;
    }();
    (void)ready;
}

AtspiAccessible* asAtspi(void* object) { return static_cast<AtspiAccessible*>(object); }

// Role::Any has no AT-SPI role, but matches tests for Any before calling this, so the INVALID
// result is never compared.
AtspiRole atspiRole(Role role) {
    switch (role) {
    case Role::Frame: return ATSPI_ROLE_FRAME;
    case Role::PushButton: return ATSPI_ROLE_PUSH_BUTTON;
    case Role::Slider: return ATSPI_ROLE_SLIDER;
    case Role::ListItem: return ATSPI_ROLE_LIST_ITEM;
    case Role::Any: break;
    }
    return ATSPI_ROLE_INVALID;
}

// Copies a string the library allocated and frees it; a null result becomes an empty string, so a
// nameless element matches only an empty name.
std::string takeString(gchar* text) {
    std::string result = text ? text : "";
    g_free(text);
    return result;
}

// The role is checked first, so a wrong role skips the name query.
bool matches(AtspiAccessible* element, const std::string& name, Role role) {
    if (role != Role::Any && atspi_accessible_get_role(element, nullptr) != atspiRole(role)) return false;
    return takeString(atspi_accessible_get_name(element, nullptr)) == name;
}

// Depth-first, so the first match in tree order wins. A new reference.
AtspiAccessible* search(AtspiAccessible* element, const std::string& name, Role role, int depth) {
    if (matches(element, name, role)) return static_cast<AtspiAccessible*>(g_object_ref(element));
    // An element more than 40 levels below the application can still match itself, but its
    // children are not visited.
    if (depth > 40) return nullptr;
    const int children = atspi_accessible_get_child_count(element, nullptr);
    for (int i = 0; i < children; ++i) {
        // The child's reference is dropped after its subtree is searched; a match carries its own
        // reference from g_object_ref.
        AtspiAccessible* child = atspi_accessible_get_child_at_index(element, i, nullptr);
        if (!child) continue;
        AtspiAccessible* found = search(child, name, role, depth + 1);
        g_object_unref(child);
        if (found) return found;
    }
    return nullptr;
}

// Windows come and go, so nothing is taken from the library's cache.
AtspiAccessible* findOnce(pid_t pid, const std::string& name, Role role) {
    initialise();
    AtspiAccessible* desktop = atspi_get_desktop(0);
    AtspiAccessible* found = nullptr;
    const int applications = atspi_accessible_get_child_count(desktop, nullptr);
    // Stops at the first application of the process that yields a match.
    for (int i = 0; i < applications && !found; ++i) {
        AtspiAccessible* application = atspi_accessible_get_child_at_index(desktop, i, nullptr);
        if (!application) continue;
        if (atspi_accessible_get_process_id(application, nullptr) == guint(pid)) {
            atspi_accessible_clear_cache(application);
            found = search(application, name, role, 0);
        }
        g_object_unref(application);
    }
    g_object_unref(desktop);
    return found;
}

}  // namespace

Accessible::~Accessible() {
    if (object_) g_object_unref(object_);
}

// The source is left null, so only one destructor releases the reference.
Accessible::Accessible(Accessible&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }

std::string Accessible::name() const { return takeString(atspi_accessible_get_name(asAtspi(object_), nullptr)); }

std::string Accessible::description() const {
    return takeString(atspi_accessible_get_description(asAtspi(object_), nullptr));
}

std::optional<ScreenRect> Accessible::extents() const {
    std::optional<ScreenRect> where;
    // Polls until the element is placed; if the wait runs out, where keeps the last empty result.
    hosttest::waitUntil([&] { return (where = placedExtents()).has_value(); });
    return where;
}

std::optional<ScreenRect> Accessible::placedExtents() const {
    AtspiComponent* component = atspi_accessible_get_component_iface(asAtspi(object_));
    if (!component) return std::nullopt;
    // Screen coordinates, so the centre can go straight to clickAt.
    AtspiRect* rect = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, nullptr);
    g_object_unref(component);
    if (!rect) return std::nullopt;
    ScreenRect result{rect->x, rect->y, rect->width, rect->height};
    g_free(rect);
    // A widget that has not been laid out on the screen yet is reported at
    // INT_MIN, or with no size.
    if (result.x == INT_MIN || result.y == INT_MIN || result.width <= 0 || result.height <= 0) return std::nullopt;
    return result;
}

bool Accessible::isSelected() const {
    AtspiStateSet* states = atspi_accessible_get_state_set(asAtspi(object_));
    if (!states) return false;
    const bool selected = atspi_state_set_contains(states, ATSPI_STATE_SELECTED);
    g_object_unref(states);
    return selected;
}

std::optional<double> Accessible::currentValue() const {
    AtspiValue* value = atspi_accessible_get_value_iface(asAtspi(object_));
    if (!value) return std::nullopt;
    GError* error = nullptr;
    const double current = atspi_value_get_current_value(value, &error);
    g_object_unref(value);
    // On an error the returned number is discarded and nothing is reported.
    if (error) {
        g_error_free(error);
        return std::nullopt;
    }
    return current;
}

bool Accessible::doDefaultAction() const {
    AtspiAction* action = atspi_accessible_get_action_iface(asAtspi(object_));
    if (!action) return false;
    // Index 0 is the element's first action.
    const bool done = atspi_action_do_action(action, 0, nullptr);
    g_object_unref(action);
    return done;
}

bool Accessible::click() const {
    auto where = extents();
    // When the element is never placed, no click is attempted.
    return where && clickAt(where->centerX(), where->centerY());
}

std::optional<Accessible> AccessibilityTree::find(pid_t pid, const std::string& name, Role role) {
    AtspiAccessible* found = nullptr;
    // found keeps the last attempt's result, null when the wait ran out.
    hosttest::waitUntil([&] { return (found = findOnce(pid, name, role)) != nullptr; });
    if (!found) return std::nullopt;
    // The Accessible takes over the reference findOnce returned.
    return Accessible(found);
}

bool AccessibilityTree::waitUntilGone(pid_t pid, const std::string& name, Role role) {
    // Each poll is a full uncached search of the process's tree.
    return hosttest::waitUntil([&] { return !exists(pid, name, role); });
}

bool AccessibilityTree::exists(pid_t pid, const std::string& name, Role role) {
    AtspiAccessible* found = findOnce(pid, name, role);
    // The reference is only needed for the test, so it is dropped at once.
    if (found) g_object_unref(found);
    return found != nullptr;
}

}  // namespace uitest
