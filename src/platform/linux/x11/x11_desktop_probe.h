#pragma once
// The desktop probe on X11: the window manager's _NET_ACTIVE_WINDOW, its
// WM_CLASS, title, frame and application id, and the screen saver
// extension's idle time.
//
// It speaks XCB on a connection of its own, opened on first use by the
// thread that asks (the life loop), never GTK's: XCB returns an X error as
// the reply of the request that caused it, so a window that closes mid-probe
// is an empty answer, and no process-wide Xlib error handler (GDK's) is
// touched. Every probe waits at most its bound (2 s) for the server; what
// arrives later is discarded. A broken connection is opened again on the
// next probe.
//
// Threading: any thread; one mutex serialises the connection.

#include <chrono>
#include <memory>

#include "platform/desktop_probe.h"

namespace orvane::platform::linux_x11 {

inline constexpr std::chrono::milliseconds kProbeBound{2000};

// `display` names the X display (empty: $DISPLAY).
std::unique_ptr<DesktopProbe> create_x11_desktop_probe(std::string display = {},
                                                       std::chrono::milliseconds bound = kProbeBound);

}  // namespace orvane::platform::linux_x11
