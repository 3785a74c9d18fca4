#pragma once
// The expression event bus: the mailbox through which the rest of the
// program tells proactive expression what she might react to. It sits in
// the character layer, under the life loop and memory maintenance that
// publish on it; proactive expression, above them, drains it. It is small,
// bounded and lossy: at most 64 events, the oldest fall out first, and a
// standing situation (the app the user is in, the night) replaces its
// earlier report instead of piling up.
//
// Threading: publish from any thread or task. The bus mutex is held only to
// change the queue; nothing waits or calls out while it is held.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvane::expression {

// In this order; the index is the kind's number.
enum class ExpressionEventKind : std::uint8_t {
    TripDeparted,
    WorkProgress,
    MoneyMoment,
    FrontmostApp,
    EnterFullscreen,
    ExitFullscreen,
    UserEventDue,
    UserProgress,
    GoalTargetDay,
    GoalStreakBroken,
    MealTime,
    NightState,
    ScenarioAnchorDay,
    Startup,
    ConcernSilence,
    AmbientTick,
    DriveUrge,
};

// "trip_departed" ... "drive_urge": logs, prompt labels and comparisons.
std::string_view event_kind_name(ExpressionEventKind kind);

enum class WorkProgressKind : std::uint8_t { Blocker, Progress, Done, SmallWin, Fumble };

// "卡住了", "有进展", "做完了", "有个小成就", "搞砸了".
std::string_view work_progress_label(WorkProgressKind kind);

// The payload of each kind, in kind order; `ExpressionEvent::payload` holds
// exactly one, and its index is the kind.
namespace events {
struct TripDeparted {
    std::string destination;
};
struct WorkProgress {
    std::string text;
    WorkProgressKind kind = WorkProgressKind::Progress;
};
struct MoneyMoment {
    std::string text;
};
struct FrontmostApp {
    std::string app;
};
struct EnterFullscreen {
    std::string app;
};
struct ExitFullscreen {};
struct UserEventDue {
    std::string text;
};
struct UserProgress {
    std::string before;
    std::string now;
};
struct GoalTargetDay {
    std::string title;
    std::string detail;  // the publisher's own, not read here
};
struct GoalStreakBroken {
    std::string title;
    std::int64_t streak_days = 0;
};
struct MealTime {
    std::string activity;
};
struct NightState {
    std::uint32_t minutes = 0;
    bool working_late = false;
    bool recreational_late = false;
};
struct ScenarioAnchorDay {
    std::string title;
};
struct Startup {};
struct ConcernSilence {
    std::string text;
    std::string kind;    // "health" for a health or safety worry
    std::string detail;  // the publisher's own, not read here
    std::int64_t minutes = 0;
    bool is_health = false;
};
struct AmbientTick {};
struct DriveUrge {
    std::string drive;
    double strength = 0;
};
}  // namespace events

struct ExpressionEvent {
    std::variant<events::TripDeparted, events::WorkProgress, events::MoneyMoment, events::FrontmostApp,
                 events::EnterFullscreen, events::ExitFullscreen, events::UserEventDue, events::UserProgress,
                 events::GoalTargetDay, events::GoalStreakBroken, events::MealTime, events::NightState,
                 events::ScenarioAnchorDay, events::Startup, events::ConcernSilence, events::AmbientTick,
                 events::DriveUrge>
        payload;

    ExpressionEventKind kind() const { return static_cast<ExpressionEventKind>(payload.index()); }
};

// Kinds that describe a standing situation; the pass puts them back after draining.
bool is_sticky_kind(ExpressionEventKind kind);
// Kinds of which at most one waits in the bus.
bool is_coalescing_kind(ExpressionEventKind kind);

using MonotonicClock = std::chrono::steady_clock;

struct QueuedEvent {
    ExpressionEvent event;
    MonotonicClock::time_point published_at;
};

struct AgedEvent {
    ExpressionEvent event;
    std::uint64_t age_secs = 0;
};

inline constexpr std::size_t kEventBusCapacity = 64;

class EventBus {
public:
    explicit EventBus(MonotonicClock::duration max_age) : max_age_(max_age) {}

    // Coalesces, appends at the back stamped `now`, and drops from the front
    // beyond the capacity.
    void publish(ExpressionEvent event, MonotonicClock::time_point now);
    // Drops the entries older than the bus's maximum age from the front, then
    // takes every other one out, oldest first, with its age at `now`.
    std::vector<AgedEvent> drain(MonotonicClock::time_point now);
    // A copy of what waits, oldest first.
    std::vector<QueuedEvent> queued() const;

private:
    mutable std::mutex mutex_;
    std::deque<QueuedEvent> queue_;
    MonotonicClock::duration max_age_;
};

// The shared record of proactive expression: the pass guard and the bus.
struct ExpressionHub {
    explicit ExpressionHub(MonotonicClock::duration max_age) : bus(max_age) {}

    std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
    EventBus bus;
};

// How long an event may wait in the bus of the running program; the pass's
// own freshness limits per kind are shorter.
inline constexpr MonotonicClock::duration kDefaultEventMaxAge = std::chrono::hours(2);

void publish_event(ExpressionHub& hub, ExpressionEvent event);

}  // namespace orvane::expression
