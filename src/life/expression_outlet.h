#pragma once
// What the life loop's steps tell proactive expression. Expression sits
// above the life loop, so the application fills these in with publishers on
// its event bus at start-up; a member left empty drops what it would carry
// (tests record them instead).
//
// Threading: each member may be called from the loop thread and from tasks
// at once; the publishers behind them take the bus's own lock.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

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

// Calls the member when it is set.
template <class Member, class... Args>
void tell(const Member& member, Args&&... args) {
    if (member) {
        member(std::forward<Args>(args)...);
    }
}

}  // namespace orvane::life
