// The X11 desktop probe against the test session's display (with its window
// manager) and against a display of its own without one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/child_process.h"
#include "life/desktop_context.h"
#include "platform/linux/x11/x11_desktop_probe.h"
// Xlib last: its macros (None, Bool, Status) break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace orvane::platform::linux_x11 {
namespace {

using namespace std::chrono_literals;

// A top-level window of this test, shown and made active through the
// window manager.
class TestWindow {
public:
    TestWindow(Display* x, const char* res_class, const std::string& title, bool fill_root) : x_(x) {
        const int screen = DefaultScreen(x_);
        const int width = fill_root ? DisplayWidth(x_, screen) : 320;
        const int height = fill_root ? DisplayHeight(x_, screen) : 200;
        window_ = XCreateSimpleWindow(x_, RootWindow(x_, screen), 0, 0, width, height, 0, 0, 0);
        XClassHint hint{const_cast<char*>("code"), const_cast<char*>(res_class)};
        XSetClassHint(x_, window_, &hint);
        XChangeProperty(x_, window_, XInternAtom(x_, "_NET_WM_NAME", False),
                        XInternAtom(x_, "UTF8_STRING", False), 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
        if (fill_root) {
            Atom fullscreen = XInternAtom(x_, "_NET_WM_STATE_FULLSCREEN", False);
            XChangeProperty(x_, window_, XInternAtom(x_, "_NET_WM_STATE", False), XA_ATOM, 32,
                            PropModeReplace, reinterpret_cast<unsigned char*>(&fullscreen), 1);
        }
        XMapRaised(x_, window_);
        activate();
    }
    ~TestWindow() { destroy(); }

    void activate() {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window_;
        event.xclient.message_type = XInternAtom(x_, "_NET_ACTIVE_WINDOW", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = 2;  // from a pager: honoured without a user time
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(x_, DefaultRootWindow(x_), False, SubstructureRedirectMask | SubstructureNotifyMask,
                   &event);
        XFlush(x_);
    }
    void destroy() {
        if (window_ != 0) {
            XDestroyWindow(x_, window_);
            XFlush(x_);
            window_ = 0;
        }
    }

private:
    Display* x_;
    Window window_ = 0;
};

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

class SessionDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) {
            GTEST_SKIP() << "needs an X display (tests/support/in-test-session)";
        }
        // Windows of other test processes come and go: a vanished one is no failure here.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        x_ = XOpenDisplay(nullptr);
        ASSERT_NE(x_, nullptr);
    }
    void TearDown() override {
        if (x_ != nullptr) {
            XCloseDisplay(x_);
        }
    }
    Display* x_ = nullptr;
};

TEST_F(SessionDisplay, AnActiveFullScreenEditorReadsAsOfficeInFullScreen) {
    auto probe = create_x11_desktop_probe();
    TestWindow window(x_, "Code", "main.cpp – x", true);
    ASSERT_TRUE(wait_until(
        [&] {
            auto active = probe->active_window();
            return active && active->app == "Code" && active->frame && active->desktop &&
                   life::covers_desktop(active->frame, active->desktop);
        },
        10s))
        << "the window manager did not make the window active and full screen";
    auto active = probe->active_window();
    ASSERT_TRUE(active);
    EXPECT_EQ(active->title, "main.cpp – x");
    life::DesktopContext context(std::shared_ptr<DesktopProbe>(std::move(probe)));
    auto front = context.frontmost_app();
    ASSERT_TRUE(front);
    EXPECT_EQ(*front, (life::FrontmostApp{"Code", "main.cpp – x", true}));
    auto application = context.active_application();
    ASSERT_TRUE(application);
    EXPECT_EQ(application->name, "Code");
    EXPECT_EQ(life::desktop_class_of(application->bundle_id, application->name), life::DesktopClass::Office);
}

TEST_F(SessionDisplay, WindowsClosingUnderTheProbeGiveNoAnswerNotAnExit) {
    auto probe = create_x11_desktop_probe();
    std::atomic<bool> stop{false};
    std::atomic<int> probes{0};
    std::thread prober([&] {
        while (!stop.load()) {
            // Either answer is fine: a window gone mid-probe reads as none.
            (void)probe->active_window();
            (void)probe->active_application();
            ++probes;
        }
    });
    for (int i = 0; i < 40; ++i) {
        TestWindow window(x_, "Flicker", "win " + std::to_string(i), false);
        std::this_thread::sleep_for(5ms);
    }
    stop.store(true);
    prober.join();
    EXPECT_GT(probes.load(), 0);
    EXPECT_TRUE(probe->idle_seconds().has_value());  // Xvfb has the screen saver extension
}

// A display of its own, without a window manager: no _NET_ACTIVE_WINDOW.
TEST(BareDisplay, WithoutAWindowManagerTheProbeAnswersNone) {
    orvane::test::TempDir dir;
    orvane::test::Child server("/usr/bin/Xvfb", {}, dir.path() / "xvfb.out", {},
                               {"-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp"});
    ASSERT_TRUE(server.started());
    std::string number;
    ASSERT_TRUE(wait_until(
        [&] {
            std::istringstream lines(server.output());
            for (std::string line; std::getline(lines, line);) {
                if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
                    number = line;
                    return true;
                }
            }
            return false;
        },
        10s))
        << server.output();
    auto probe = create_x11_desktop_probe(":" + number);
    EXPECT_FALSE(probe->active_window());
    EXPECT_FALSE(probe->active_application());
    server.signal(SIGTERM);
    (void)server.wait_for(5s);

    // A display that is not there: none as well.
    auto gone = create_x11_desktop_probe(":" + number);
    EXPECT_FALSE(gone->active_window());
    EXPECT_FALSE(gone->idle_seconds());
}

}  // namespace
}  // namespace orvane::platform::linux_x11
