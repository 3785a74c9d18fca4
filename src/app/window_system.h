#pragma once
// The window-system half of the application: the main event loop, and what
// a second launch brings forward. The GTK shell implements it once it is
// built; HeadlessWindowSystem runs the loop without a display meanwhile.
//
// Threading: run_event_loop runs on the main thread; post_to_main and quit
// may be called from any thread.

#include <functional>

namespace orvane::app {

class WindowSystem {
public:
    virtual ~WindowSystem() = default;

    // Runs `on_ready` once the loop is ready, then runs the loop until quit;
    // returns the exit code given to quit.
    virtual int run_event_loop(std::function<void()> on_ready) = 0;
    virtual void post_to_main(std::function<void()> task) = 0;
    virtual void quit(int exit_code) = 0;

    // A second launch handed over to this instance; runs on the main thread.
    virtual void on_second_launch() = 0;
};

}  // namespace orvane::app
