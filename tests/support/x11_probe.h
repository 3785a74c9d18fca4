#pragma once
// What the X server and the window manager say about a window, for the tests
// that run on the test session's display. Include it after every other header:
// Xlib's macros (None, Bool, Status) would break them.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>

#include <string>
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

}  // namespace orvane::test
