#pragma once

// What kind of OpenGL the display offers the web views.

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

}  // namespace orvane::platform::linux_gtk
