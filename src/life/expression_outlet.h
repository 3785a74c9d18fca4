#pragma once
// What the life loop's steps tell proactive expression: in the program,
// publishers on its event bus (bus_outlet); in tests, recorders. A member
// left empty drops what it would carry.
//
// Threading: each member may be called from the loop thread and from tasks
// at once; the publishers behind them take the bus's own lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace orvane::expression {
struct ExpressionHub;
}

namespace orvane::life {

// A worrying last message of the user followed by a long silence.
struct SilenceConcern {
    std::string quote;  // the user's whole message
    std::string topic;  // "health" or "conflict"
    std::string text;   // the care text for the expression pass
    std::int64_t minutes = 0;
    bool is_health = false;
};

struct ExpressionOutlet {
    std::function<void(std::string text)> user_event_due;
    std::function<void(std::string title, std::string note)> goal_target_day;
    std::function<void(std::string title, std::int64_t streak_days)> goal_streak_broken;
    std::function<void(std::string title)> scenario_anchor_day;
    std::function<void(std::string before, std::string now)> user_progress;
    std::function<void(std::string text)> money_moment;
    std::function<void(std::string drive, double strength)> drive_urge;
    std::function<void(SilenceConcern concern)> concern_silence;
    std::function<void(std::string destination)> trip_departed;
};

// Every member publishes its event on the hub's bus; each keeps the hub alive.
ExpressionOutlet bus_outlet(std::shared_ptr<expression::ExpressionHub> hub);

// Calls the member when it is set.
template <class Member, class... Args>
void tell(const Member& member, Args&&... args) {
    if (member) {
        member(std::forward<Args>(args)...);
    }
}

}  // namespace orvane::life
