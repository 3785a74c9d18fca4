#pragma once

// How the web views can paint: what kind of OpenGL the display offers them,
// and whether the running WebKitGTK paints a transparent view right on the CPU.

#include <string>
#include <string_view>

// Xlib's Display, without Xlib's macros in every includer.
struct _XDisplay;

namespace orvane::platform::linux_gtk {

struct GlRenderer {
    std::string name;      // GL_RENDERER, empty when no context could be made
    bool software = true;  // drawn by the CPU, or no GL at all
};

// Asks EGL on `display` for a context and reads its renderer. Mesa's
// llvmpipe and softpipe (Xvfb, a machine without a GPU driver) count as
// software: compositing pages through them costs far more than painting them
// on the CPU.
GlRenderer probe_gl_renderer(_XDisplay* display);

// Whether a GL_RENDERER string names a CPU rasteriser.
bool renderer_is_software(std::string_view name);

// A WebKitGTK release, as webkit_get_major/minor/micro_version() give it.
struct WebKitVersion {
    unsigned major = 0;
    unsigned minor = 0;
    unsigned micro = 0;
};

// Whether WebKitGTK, painting a page on the CPU, lays each update over its
// copy of the view instead of replacing those pixels (WebKit bug 319864). On
// a transparent view every shadow then darkens at each repaint and whatever
// moves leaves a trail, until the copy is made anew. True up to the first
// stable series released after the fix.
bool cpu_paint_blends_updates(WebKitVersion running);

}  // namespace orvane::platform::linux_gtk
