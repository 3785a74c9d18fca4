#include "platform/linux/gtk/gl_probe.h"

#include <gtest/gtest.h>
// After gtest: Xlib's macros would rename its identifiers.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdlib>

namespace orvane::platform::linux_gtk {
namespace {

TEST(GlProbe, CpuRasterisersCountAsSoftwareAndGpuDriversDoNot) {
    const struct {
        const char* renderer;
        bool software;
    } cases[] = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
        {"softpipe", true},
        {"Software Rasterizer", true},
        {"AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", false},
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
        {"NVIDIA GeForce RTX 3060/PCIe/SSE2", false},
        {"virgl (ANGLE (Intel, Mesa Intel(R) Xe Graphics (TGL GT2), OpenGL 4.6))", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(renderer_is_software(c.renderer), c.software) << c.renderer;
    }
}

TEST(GlProbe, WebKitBlendsCpuUpdatesUpToTheFirstStableSeriesAfterItsFix) {
    const struct {
        WebKitVersion version;
        bool blends;
    } cases[] = {
        {{2, 40, 5}, true},  {{2, 50, 6}, true},  {{2, 52, 0}, true},  {{2, 52, 99}, true},
        {{2, 53, 90}, true}, {{2, 54, 0}, false}, {{2, 56, 1}, false}, {{3, 0, 0}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cpu_paint_blends_updates(c.version), c.blends)
            << c.version.major << "." << c.version.minor << "." << c.version.micro;
    }
}

// The test session's Xvfb has no GPU: Mesa draws there, and the probe must
// see it, or the pages would be composited through it.
TEST(GlProbe, TheTestDisplaysGlIsSeenAsSoftware) {
    if (std::getenv("DISPLAY") == nullptr || !gtk_init_check(nullptr, nullptr)) {
        GTEST_SKIP() << "needs an X display (tests/support/in-test-session)";
    }
    const GlRenderer gl = probe_gl_renderer(GDK_DISPLAY_XDISPLAY(gdk_display_get_default()));
    EXPECT_TRUE(gl.software) << gl.name;
    // The probe lets its display go: a second one still gets a context.
    EXPECT_EQ(probe_gl_renderer(GDK_DISPLAY_XDISPLAY(gdk_display_get_default())).name, gl.name);
}

}  // namespace
}  // namespace orvane::platform::linux_gtk
