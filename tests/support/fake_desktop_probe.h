#pragma once
// A scripted DesktopProbe: tests set what the desktop shows and count the
// probes. Thread-safe.

#include <mutex>
#include <optional>

#include "platform/desktop_probe.h"

namespace orvane::test {

class FakeDesktopProbe : public platform::DesktopProbe {
public:
    void set_window(std::optional<platform::ActiveWindow> window) {
        std::lock_guard lock(mutex_);
        window_ = std::move(window);
    }
    void set_application(std::optional<platform::ActiveApplication> application) {
        std::lock_guard lock(mutex_);
        application_ = std::move(application);
    }
    void set_idle(std::optional<std::uint64_t> idle) {
        std::lock_guard lock(mutex_);
        idle_ = idle;
    }
    // A window and its program at once: `name` is both the app and the class name.
    void show(std::string name, std::string title = {}, bool fills_screen = false,
              std::string bundle_id = {}) {
        platform::DesktopRect desktop{0, 0, 1920, 1080};
        platform::DesktopRect frame = fills_screen ? desktop : platform::DesktopRect{100, 100, 800, 600};
        set_window(platform::ActiveWindow{name, std::move(title), frame, desktop});
        set_application(platform::ActiveApplication{std::move(bundle_id), std::move(name)});
    }
    int window_probes() const {
        std::lock_guard lock(mutex_);
        return window_probes_;
    }

    std::optional<platform::ActiveWindow> active_window() override {
        std::lock_guard lock(mutex_);
        ++window_probes_;
        return window_;
    }
    std::optional<platform::ActiveApplication> active_application() override {
        std::lock_guard lock(mutex_);
        return application_;
    }
    std::optional<std::uint64_t> idle_seconds() override {
        std::lock_guard lock(mutex_);
        return idle_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<platform::ActiveWindow> window_;
    std::optional<platform::ActiveApplication> application_;
    std::optional<std::uint64_t> idle_;
    int window_probes_ = 0;
};

}  // namespace orvane::test
