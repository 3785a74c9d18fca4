#pragma once
// An event sink for tests: keeps every event in order, or refuses them all
// when told to. Thread-safe.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/event_sink.h"
#include "util/result.h"

namespace orvane::platform {

struct RecordedEvent {
    std::string name;
    nlohmann::ordered_json payload;
};

class RecordingEventSink final : public EventSink {
public:
    util::Result<void, std::string> emit(std::string_view event_name,
                                         const nlohmann::ordered_json& payload) override {
        std::lock_guard lock(mutex_);
        if (failure_) {
            return std::unexpected(*failure_);
        }
        events_.push_back(RecordedEvent{std::string(event_name), payload});
        arrived_.notify_all();
        return {};
    }

    // Waits until `count` events of that name were recorded; false on time-out.
    bool wait_for(std::string_view name, std::size_t count, std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, timeout, [&] {
            return static_cast<std::size_t>(
                       std::count_if(events_.begin(), events_.end(),
                                     [&](const RecordedEvent& e) { return e.name == name; })) >= count;
        });
    }

    // Every following emit fails with this text until cleared.
    void fail_with(std::optional<std::string> error) {
        std::lock_guard lock(mutex_);
        failure_ = std::move(error);
    }

    std::vector<RecordedEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    // The recorded events of one name, in order.
    std::vector<RecordedEvent> events_named(std::string_view name) const {
        std::lock_guard lock(mutex_);
        std::vector<RecordedEvent> out;
        for (const auto& event : events_) {
            if (event.name == name) {
                out.push_back(event);
            }
        }
        return out;
    }

    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<RecordedEvent> events_;
    std::optional<std::string> failure_;
};

}  // namespace orvane::platform
