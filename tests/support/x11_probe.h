#pragma once
// What the X server and the window manager say about a window, for the tests
// that run on the test session's display. Include it after every other header:
// Xlib's macros (None, Bool, Status) would break them.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace orvane::test {

// The names of the window's _NET_WM_STATE atoms.
inline std::vector<std::string> net_wm_state(Display* x, Window window) {
    Atom type;
    int format;
    unsigned long count = 0;
    unsigned long after;
    unsigned char* data = nullptr;
    std::vector<std::string> names;
    if (XGetWindowProperty(x, window, XInternAtom(x, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM, &type,
                           &format, &count, &after, &data) == Success &&
        data != nullptr) {
        auto* atoms = reinterpret_cast<Atom*>(data);
        for (unsigned long i = 0; i < count; ++i) {
            if (char* name = XGetAtomName(x, atoms[i])) {
                names.emplace_back(name);
                XFree(name);
            }
        }
        XFree(data);
    }
    return names;
}

// The rectangles of the window's input shape: none lets every click pass.
inline int input_rectangles(Display* x, Window window) {
    int count = 0;
    int ordering = 0;
    XRectangle* rects = XShapeGetRectangles(x, window, ShapeInput, &count, &ordering);
    if (rects != nullptr) {
        XFree(rects);
    }
    return count;
}

// As a mouse moves it: the server reports the motion to whoever listens for
// it (a warp would move the pointer without a word).
inline void move_pointer(Display* x, int to_x, int to_y) {
    XTestFakeMotionEvent(x, -1, to_x, to_y, CurrentTime);
    XFlush(x);
}

// A press and release of the mouse button where the pointer is.
inline void click_pointer(Display* x, unsigned int button) {
    XTestFakeButtonEvent(x, button, True, CurrentTime);
    XTestFakeButtonEvent(x, button, False, CurrentTime);
    XFlush(x);
}

// The window's property as 32-bit items (Xlib hands them over as longs).
inline std::vector<unsigned long> cardinal_property(Display* x, Window window, const char* name, Atom type) {
    Atom actual;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> items;
    if (XGetWindowProperty(x, window, XInternAtom(x, name, False), 0, 1024, False, type, &actual, &format,
                           &count, &after, &data) == Success &&
        data != nullptr) {
        if (format == 32) {
            auto* values = reinterpret_cast<unsigned long*>(data);
            items.assign(values, values + count);
        }
        XFree(data);
    }
    return items;
}

inline std::string utf8_property(Display* x, Window window, const char* name) {
    Atom actual;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::string text;
    if (XGetWindowProperty(x, window, XInternAtom(x, name, False), 0, 1024, False,
                           XInternAtom(x, "UTF8_STRING", False), &actual, &format, &count, &after,
                           &data) == Success &&
        data != nullptr) {
        text.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    return text;
}

// As a keyboard types them: each of the ASCII letters and digits, then Return.
inline void type_line(Display* x, const std::string& text) {
    for (char c : text) {
        const char name[2] = {c, '\0'};
        const KeyCode key = XKeysymToKeycode(x, XStringToKeysym(name));
        XTestFakeKeyEvent(x, key, True, CurrentTime);
        XTestFakeKeyEvent(x, key, False, CurrentTime);
    }
    const KeyCode enter = XKeysymToKeycode(x, XStringToKeysym("Return"));
    XTestFakeKeyEvent(x, enter, True, CurrentTime);
    XTestFakeKeyEvent(x, enter, False, CurrentTime);
    XFlush(x);
}

// The window's WM_CLASS: its instance name, then its class name.
inline std::pair<std::string, std::string> window_class(Display* x, Window window) {
    XClassHint hint{};
    if (XGetClassHint(x, window, &hint) == 0) {
        return {};
    }
    std::pair<std::string, std::string> names{hint.res_name != nullptr ? hint.res_name : "",
                                              hint.res_class != nullptr ? hint.res_class : ""};
    XFree(hint.res_name);
    XFree(hint.res_class);
    return names;
}

// The windows the window manager lists for the process, with their _NET_WM_NAME.
inline std::vector<std::pair<Window, std::string>> managed_windows_of(Display* x, pid_t pid) {
    std::vector<std::pair<Window, std::string>> found;
    for (unsigned long id : cardinal_property(x, DefaultRootWindow(x), "_NET_CLIENT_LIST", XA_WINDOW)) {
        auto owner = cardinal_property(x, id, "_NET_WM_PID", XA_CARDINAL);
        if (owner.size() != 1 || static_cast<pid_t>(owner[0]) != pid) {
            continue;
        }
        found.emplace_back(id, utf8_property(x, id, "_NET_WM_NAME"));
    }
    return found;
}

// The window the window manager has made active, or 0.
inline Window active_window(Display* x) {
    auto active = cardinal_property(x, DefaultRootWindow(x), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    return active.empty() ? 0 : active[0];
}

// As the window manager's close button asks a window to close.
inline void request_close(Display* x, Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(x, window, False, NoEventMask, &event);
    XFlush(x);
}

}  // namespace orvane::test
