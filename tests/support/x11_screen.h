#pragma once
// The screen of the test session's display as its compositor shows it, and
// plain white windows of the test's own to show the program's transparent
// windows over, as a page or a document behind them would be. Include it
// after every other header: it brings Xlib (see x11_probe.h).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>

#include "util/image.h"

#include "support/x11_probe.h"

namespace orvane::test {

// The window's pixels as RGBA (the test display is a 24-bit TrueColor
// screen), from its point (left, top); the root window gives the screen.
inline std::optional<util::Image> grab(Display* x, Window window, int width, int height, int left = 0,
                                       int top = 0) {
    XImage* shot = XGetImage(x, window, left, top, width, height, AllPlanes, ZPixmap);
    if (shot == nullptr) {
        return std::nullopt;
    }
    util::Image image{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), false, {}};
    image.rgba.reserve(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        for (int x_at = 0; x_at < width; ++x_at) {
            const unsigned long pixel = XGetPixel(shot, x_at, y);
            image.rgba.insert(image.rgba.end(),
                              {static_cast<std::uint8_t>(pixel >> 16), static_cast<std::uint8_t>(pixel >> 8),
                               static_cast<std::uint8_t>(pixel), 255});
        }
    }
    XDestroyImage(shot);
    return image;
}

// A pixel's brightness, 0 to 255, as the eye weighs the channels.
inline int luma(const util::Image& image, int x, int y) {
    const std::uint8_t* p = &image.rgba[(static_cast<std::size_t>(y) * image.width + x) * 4];
    return (299 * p[0] + 587 * p[1] + 114 * p[2]) / 1000;
}

// Whether the pixel and all within `reach` of it are at least `threshold`
// bright: plain background, away from anything drawn that a pixel or two of
// movement (her breath, a fade's first frames) would bring there.
inline bool light_around(const util::Image& image, int x, int y, int reach, int threshold) {
    const int right = static_cast<int>(image.width) - 1;
    const int bottom = static_cast<int>(image.height) - 1;
    for (int dy = -reach; dy <= reach; ++dy) {
        for (int dx = -reach; dx <= reach; ++dx) {
            if (luma(image, std::clamp(x + dx, 0, right), std::clamp(y + dy, 0, bottom)) < threshold) {
                return false;
            }
        }
    }
    return true;
}

// A press and release of the first button at a point of the screen, as a
// mouse gives them.
inline void press_at(Display* x, int at_x, int at_y) {
    move_pointer(x, at_x, at_y);
    click_pointer(x, 1);
}

// A plain white window at a place of the screen. Closed with the object.
class WhiteWindow {
public:
    enum class Kind {
        Desktop,    // placed by the test, lowest of all, never focused: a desktop
        Focusable,  // managed, unframed, takes the focus when pressed: a document
    };

    WhiteWindow(Display* x, int left, int top, int width, int height, Kind kind)
        : x_(x), left_(left), top_(top) {
        XSetWindowAttributes attributes{};
        attributes.background_pixel = WhitePixel(x, DefaultScreen(x));
        attributes.override_redirect = kind == Kind::Desktop ? True : False;
        window_ = XCreateWindow(x, DefaultRootWindow(x), left, top, width, height, 0, CopyFromParent,
                                InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
        if (kind == Kind::Focusable) {
            // Placed where asked, without a frame that would shift it.
            XSizeHints placed{};
            placed.flags = USPosition | USSize;
            placed.x = left;
            placed.y = top;
            placed.width = width;
            placed.height = height;
            XSetWMNormalHints(x, window_, &placed);
            XWMHints hints{};
            hints.flags = InputHint;
            hints.input = True;
            XSetWMHints(x, window_, &hints);
            const long motif[5] = {2 /* decorations given */, 0, 0 /* none */, 0, 0};
            const Atom motif_hints = XInternAtom(x, "_MOTIF_WM_HINTS", False);
            XChangeProperty(x, window_, motif_hints, motif_hints, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(motif), 5);
        }
        XMapWindow(x, window_);
        if (kind == Kind::Desktop) {
            XLowerWindow(x, window_);
        }
        XFlush(x);
    }
    WhiteWindow(const WhiteWindow&) = delete;
    WhiteWindow& operator=(const WhiteWindow&) = delete;
    ~WhiteWindow() {
        XDestroyWindow(x_, window_);
        XFlush(x_);
    }

    Window id() const { return window_; }

    // Mapped, and where it was asked to be: the window manager may place a
    // window of its own first.
    bool placed(std::chrono::milliseconds limit) const {
        for (auto deadline = std::chrono::steady_clock::now() + limit;;) {
            XWindowAttributes attributes;
            int at_x = 0;
            int at_y = 0;
            Window child = 0;
            if (XGetWindowAttributes(x_, window_, &attributes) != 0 && attributes.map_state == IsViewable &&
                XTranslateCoordinates(x_, window_, DefaultRootWindow(x_), 0, 0, &at_x, &at_y, &child) &&
                at_x == left_ && at_y == top_) {
                return true;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            if (attributes.map_state == IsViewable) {
                XMoveWindow(x_, window_, left_, top_);
                XFlush(x_);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

private:
    Display* x_;
    int left_;
    int top_;
    Window window_ = 0;
};

}  // namespace orvane::test
