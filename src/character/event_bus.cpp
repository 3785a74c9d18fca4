#include "character/event_bus.h"

#include <algorithm>

namespace orvane::expression {

namespace {
using Kind = ExpressionEventKind;
}  // namespace

std::string_view event_kind_name(ExpressionEventKind kind) {
    switch (kind) {
        case Kind::TripDeparted:
            return "trip_departed";
        case Kind::WorkProgress:
            return "work_progress";
        case Kind::MoneyMoment:
            return "money_moment";
        case Kind::FrontmostApp:
            return "frontmost_app";
        case Kind::EnterFullscreen:
            return "enter_fullscreen";
        case Kind::ExitFullscreen:
            return "exit_fullscreen";
        case Kind::UserEventDue:
            return "user_event_due";
        case Kind::UserProgress:
            return "user_progress";
        case Kind::GoalTargetDay:
            return "goal_target_day";
        case Kind::GoalStreakBroken:
            return "goal_streak_broken";
        case Kind::MealTime:
            return "meal_time";
        case Kind::NightState:
            return "night_state";
        case Kind::ScenarioAnchorDay:
            return "scenario_anchor_day";
        case Kind::Startup:
            return "startup";
        case Kind::ConcernSilence:
            return "concern_silence";
        case Kind::AmbientTick:
            return "ambient_tick";
        case Kind::DriveUrge:
            return "drive_urge";
    }
    return "unknown";
}

std::string_view work_progress_label(WorkProgressKind kind) {
    switch (kind) {
        case WorkProgressKind::Blocker:
            return "卡住了";
        case WorkProgressKind::Progress:
            return "有进展";
        case WorkProgressKind::Done:
            return "做完了";
        case WorkProgressKind::SmallWin:
            return "有个小成就";
        case WorkProgressKind::Fumble:
            return "搞砸了";
    }
    return "";
}

bool is_sticky_kind(ExpressionEventKind kind) {
    switch (kind) {
        case Kind::FrontmostApp:
        case Kind::EnterFullscreen:
        case Kind::ExitFullscreen:
        case Kind::GoalStreakBroken:
        case Kind::NightState:
        case Kind::AmbientTick:
            return true;
        default:
            return false;
    }
}

bool is_coalescing_kind(ExpressionEventKind kind) {
    return kind != Kind::GoalStreakBroken && is_sticky_kind(kind);
}

void EventBus::publish(ExpressionEvent event, MonotonicClock::time_point now) {
    std::lock_guard lock(mutex_);
    const Kind kind = event.kind();
    auto removed = [kind](const QueuedEvent& queued) {
        const Kind queued_kind = queued.event.kind();
        if (is_coalescing_kind(kind) && queued_kind == kind) {
            return true;
        }
        return kind == Kind::ExitFullscreen && queued_kind == Kind::EnterFullscreen;
    };
    queue_.erase(std::remove_if(queue_.begin(), queue_.end(), removed), queue_.end());
    queue_.push_back(QueuedEvent{std::move(event), now});
    while (queue_.size() > kEventBusCapacity) {
        queue_.pop_front();
    }
}

std::vector<AgedEvent> EventBus::drain(MonotonicClock::time_point now) {
    std::lock_guard lock(mutex_);
    while (!queue_.empty() && now - queue_.front().published_at > max_age_) {
        queue_.pop_front();
    }
    std::vector<AgedEvent> drained;
    drained.reserve(queue_.size());
    for (auto& queued : queue_) {
        const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - queued.published_at).count();
        drained.push_back(
            AgedEvent{std::move(queued.event), static_cast<std::uint64_t>(std::max<long long>(age, 0))});
    }
    queue_.clear();
    return drained;
}

std::vector<QueuedEvent> EventBus::queued() const {
    std::lock_guard lock(mutex_);
    return {queue_.begin(), queue_.end()};
}

void publish_event(ExpressionHub& hub, ExpressionEvent event) {
    hub.bus.publish(std::move(event), MonotonicClock::now());
}

}  // namespace orvane::expression
