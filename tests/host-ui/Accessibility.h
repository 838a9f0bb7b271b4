// The accessibility tree of a host process, read over the accessibility bus:
// how the tests find the host's windows, buttons and sliders, and where they
// are on the screen.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

namespace uitest {

struct ScreenRect {
    int x = 0, y = 0, width = 0, height = 0;
    int centerX() const { return x + width / 2; }
    int centerY() const { return y + height / 2; }
};

enum class Role { Any, Frame, PushButton, Slider, ListItem };

// One element of the tree.
class Accessible {
public:
    ~Accessible();
    Accessible(Accessible&&) noexcept;
    Accessible(const Accessible&) = delete;
    Accessible& operator=(const Accessible&) = delete;

    std::string name() const;
    std::string description() const;
    // Where the element is on the screen, once the toolkit has placed it
    // there (waited for within the tests' limit; nothing when it never is).
    std::optional<ScreenRect> extents() const;
    // Whether the element is selected (a row of a list).
    bool isSelected() const;
    // The value of a slider.
    std::optional<double> currentValue() const;
    // The element's first action ("click" for buttons), as assistive tools do it.
    bool doDefaultAction() const;
    // A pointer click in the middle of the element.
    bool click() const;

private:
    friend class AccessibilityTree;
    // Where the toolkit reports the element now; nothing while it has not
    // placed it yet.
    std::optional<ScreenRect> placedExtents() const;
    explicit Accessible(void* object) : object_(object) {}
    void* object_; // AtspiAccessible
};

class AccessibilityTree {
public:
    // Looks for an element of the process with this name (and role), waiting
    // (within the tests' wait limit) for it to appear; nothing when it does not.
    static std::optional<Accessible> find(pid_t pid, const std::string& name, Role role = Role::Any);
    // True once no such element is left (within the wait limit).
    static bool waitUntilGone(pid_t pid, const std::string& name, Role role = Role::Any);
    // Whether such an element is there now.
    static bool exists(pid_t pid, const std::string& name, Role role = Role::Any);
};

}  // namespace uitest
