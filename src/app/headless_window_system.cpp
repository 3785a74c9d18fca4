#include "app/headless_window_system.h"

#include <poll.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace orvane::app {

namespace {

// The signal handler reaches the loop through these; only one loop runs.
std::atomic<int> g_loop_wake_fd{-1};
std::atomic<bool> g_stop_signalled{false};

void on_stop_signal(int) {
    int saved_errno = errno;
    g_stop_signalled.store(true);
    int fd = g_loop_wake_fd.load();
    if (fd >= 0) {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t ignored = write(fd, &one, sizeof one);
    }
    errno = saved_errno;
}

}  // namespace

HeadlessWindowSystem::HeadlessWindowSystem() : wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

HeadlessWindowSystem::~HeadlessWindowSystem() {
    if (wake_fd_ >= 0) {
        close(wake_fd_);
    }
}

void HeadlessWindowSystem::wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = write(wake_fd_, &one, sizeof one);
}

void HeadlessWindowSystem::post_to_main(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake();
}

void HeadlessWindowSystem::quit(int exit_code) {
    exit_code_.store(exit_code);
    quitting_.store(true);
    wake();
}

void HeadlessWindowSystem::on_second_launch(const std::string& request) {
    if (request == "quit") {
        quit(0);
        return;
    }
    spdlog::info("[app] second launch handed over; there is no window to bring forward yet");
}

int HeadlessWindowSystem::run_event_loop(std::function<void()> on_ready) {
    g_loop_wake_fd.store(wake_fd_);
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    struct sigaction previous_int {};
    struct sigaction previous_term {};
    sigaction(SIGINT, &action, &previous_int);
    sigaction(SIGTERM, &action, &previous_term);

    if (on_ready) {
        on_ready();
    }
    for (;;) {
        std::deque<std::function<void()>> ready;
        {
            std::lock_guard lock(mutex_);
            ready.swap(tasks_);
        }
        for (auto& task : ready) {
            task();
        }
        if (g_stop_signalled.load() && !quitting_.load()) {
            spdlog::info("[app] stop signal received, exiting");
            quit(0);
        }
        if (quitting_.load()) {
            break;
        }
        // A post or signal after the drain above leaves the eventfd readable.
        pollfd waiting{wake_fd_, POLLIN, 0};
        poll(&waiting, 1, -1);
        std::uint64_t drained = 0;
        [[maybe_unused]] ssize_t ignored = read(wake_fd_, &drained, sizeof drained);
    }

    sigaction(SIGINT, &previous_int, nullptr);
    sigaction(SIGTERM, &previous_term, nullptr);
    g_loop_wake_fd.store(-1);
    return exit_code_.load();
}

}  // namespace orvane::app
