#pragma once
// What the user has in front on the desktop: the active window, the program
// it belongs to, and how long the keyboard and pointer have been idle. The X11
// probe (platform/linux/x11) implements it; tests use a scripted fake.
//
// Every answer is a value or none: a window that closes mid-probe, a desktop
// without a window manager's hints, or a display that does not answer within
// the probe's bound all read as none, never as an error or an exit.
//
// Threading: any thread; implementations serialise their own connection.

#include <cstdint>
#include <optional>
#include <string>

namespace orvane::platform {

// A rectangle in the root window's coordinates (top-left origin).
struct DesktopRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    bool operator==(const DesktopRect&) const = default;
};

struct ActiveWindow {
    std::string app;    // the program's name; empty when none is found
    std::string title;  // empty when the window has none
    // The top-level frame and the whole desktop; none when unreadable.
    std::optional<DesktopRect> frame;
    std::optional<DesktopRect> desktop;

    bool operator==(const ActiveWindow&) const = default;
};

// What the program is called for classification: an application id, the
// closest this desktop has to a bundle identifier, and its class name.
struct ActiveApplication {
    std::string bundle_id;
    std::string name;

    bool operator==(const ActiveApplication&) const = default;
};

class DesktopProbe {
public:
    virtual ~DesktopProbe() = default;

    virtual std::optional<ActiveWindow> active_window() = 0;
    virtual std::optional<ActiveApplication> active_application() = 0;
    // Seconds since the user's last keyboard or pointer input.
    virtual std::optional<std::uint64_t> idle_seconds() = 0;
};

}  // namespace orvane::platform
