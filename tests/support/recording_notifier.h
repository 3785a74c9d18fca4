#pragma once
// A notifier that keeps what it was asked to show. Thread-safe.

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/notifier.h"
#include "util/result.h"

namespace orvane::test {

class RecordingNotifier final : public platform::Notifier {
public:
    struct Shown {
        std::string title;
        std::string body;
        bool operator==(const Shown&) const = default;
    };

    util::Result<void, platform::NotifyError> notify(std::string_view title, std::string_view body) override {
        std::lock_guard lock(mutex_);
        shown_.push_back({std::string(title), std::string(body)});
        return {};
    }
    platform::NotificationPermission permission_state() override {
        return platform::NotificationPermission::granted;
    }

    // Nobody clicks what it records.
    void set_action_handler(std::function<void()>) override {}

    std::vector<Shown> shown() const {
        std::lock_guard lock(mutex_);
        return shown_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Shown> shown_;
};

}  // namespace orvane::test
