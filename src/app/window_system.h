#pragma once
// The window-system half of the application: the main event loop, and what
// a second launch brings forward. The GTK shell implements it (app/main.cpp);
// HeadlessWindowSystem runs the loop without a display for the set-up tests.
//
// Threading: run_event_loop runs on the main thread; post_to_main and quit
// may be called from any thread.

#include <chrono>
#include <functional>
#include <thread>

#include "platform/desktop_shell.h"

namespace orvane::app {

class WindowSystem {
public:
    virtual ~WindowSystem() = default;

    // Runs `on_ready` once the loop is ready, then runs the loop until quit;
    // returns the exit code given to quit.
    virtual int run_event_loop(std::function<void()> on_ready) = 0;
    virtual void post_to_main(std::function<void()> task) = 0;
    virtual void quit(int exit_code) = 0;

    // After run_event_loop returned: runs the work still posted to the main
    // thread until `done` holds or `limit` passed, so threads that wait on the
    // main thread can finish before the windows go away.
    void settle(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            if (!run_pending_main_work()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    }
    // Runs one piece of the work posted to the main thread, without waiting;
    // false when there was none. Main thread only.
    virtual bool run_pending_main_work() { return false; }

    // A second launch handed over to this instance with its request ("show",
    // or a launcher action); runs on the main thread.
    virtual void on_second_launch(const std::string& request) = 0;

    // The desktop shell once the event loop runs, null without a display.
    virtual platform::DesktopShell* desktop_shell() { return nullptr; }
    // What a second launch does once the windows exist; main thread only.
    virtual void set_second_launch_handler(std::function<void(const std::string&)> handler) { (void)handler; }
};

}  // namespace orvane::app
