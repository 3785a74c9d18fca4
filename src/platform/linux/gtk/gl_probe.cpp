#include "platform/linux/gtk/gl_probe.h"

#include <X11/Xlib.h>
#include <epoxy/egl.h>
#include <epoxy/gl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <tuple>

namespace orvane::platform::linux_gtk {

bool renderer_is_software(std::string_view raw) {
    std::string name(raw);
    std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
    constexpr std::array<std::string_view, 4> kSoftware = {"llvmpipe", "softpipe", "swrast", "software"};
    return std::ranges::any_of(kSoftware,
                               [&](std::string_view word) { return name.find(word) != std::string::npos; });
}

bool cpu_paint_blends_updates(WebKitVersion running) {
    // The fix (317608@main, July 2026) came after 2.52.0; no release of 2.52
    // can be told to carry it, so the next stable series is the first.
    constexpr WebKitVersion kFirstFixed{2, 54, 0};
    return std::tie(running.major, running.minor, running.micro) <
           std::tie(kFirstFixed.major, kFirstFixed.minor, kFirstFixed.micro);
}

GlRenderer probe_gl_renderer(_XDisplay* display) {
    GlRenderer found;
    EGLDisplay egl = eglGetDisplay(reinterpret_cast<EGLNativeDisplayType>(display));
    if (egl == EGL_NO_DISPLAY || eglInitialize(egl, nullptr, nullptr) == EGL_FALSE) {
        return found;
    }
    const EGLint config_wanted[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE,
                                    EGL_OPENGL_ES2_BIT, EGL_NONE};
    const EGLint context_wanted[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    const EGLint surface_size[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint configs = 0;
    if (eglBindAPI(EGL_OPENGL_ES_API) == EGL_TRUE &&
        eglChooseConfig(egl, config_wanted, &config, 1, &configs) == EGL_TRUE && configs > 0) {
        EGLContext context = eglCreateContext(egl, config, EGL_NO_CONTEXT, context_wanted);
        EGLSurface surface = eglCreatePbufferSurface(egl, config, surface_size);
        if (context != EGL_NO_CONTEXT && surface != EGL_NO_SURFACE &&
            eglMakeCurrent(egl, surface, surface, context) == EGL_TRUE) {
            if (const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER))) {
                found.name = name;
                found.software = renderer_is_software(found.name);
            }
            eglMakeCurrent(egl, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        }
        if (surface != EGL_NO_SURFACE) {
            eglDestroySurface(egl, surface);
        }
        if (context != EGL_NO_CONTEXT) {
            eglDestroyContext(egl, context);
        }
    }
    // The web views set up EGL again for themselves; this one is let go with its threads.
    eglTerminate(egl);
    return found;
}

}  // namespace orvane::platform::linux_gtk
