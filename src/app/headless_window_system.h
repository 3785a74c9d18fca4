#pragma once
// The event loop without any window: runs posted tasks on the main thread and
// ends on quit() or on SIGINT/SIGTERM (exit code 0). It stands in for the
// desktop shell until that is built, so the process can run without a display.

#include <atomic>
#include <deque>
#include <mutex>

#include "app/window_system.h"

namespace orvane::app {

class HeadlessWindowSystem final : public WindowSystem {
public:
    HeadlessWindowSystem();
    ~HeadlessWindowSystem() override;

    int run_event_loop(std::function<void()> on_ready) override;
    void post_to_main(std::function<void()> task) override;
    void quit(int exit_code) override;
    void on_second_launch(const std::string& request) override;

private:
    void wake();

    int wake_fd_;
    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
    std::atomic<bool> quitting_{false};
    std::atomic<int> exit_code_{0};
};

}  // namespace orvane::app
