#pragma once
// Goals the character and the user pursue together, and their daily check-ins.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/sql.h"

namespace orvane::storage {

struct Goal {
    std::int64_t id = 0;
    std::string persona_id;
    std::string title;
    std::string kind;
    std::string note;
    std::optional<std::int64_t> target_at;  // none for an open-ended goal
    std::int32_t checkin_min = -1;          // minute of the day of the reminder; -1 for none
    std::string status = "active";          // "active", "done" or "dropped"
    std::string last_target_woke_day;       // local "%Y-%m-%d"; empty when never
    std::string last_streak_woke_day;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
};

// The twelve columns goal_from_row reads, in its order.
inline constexpr std::string_view kGoalColumns =
    "id, persona_id, title, kind, note, target_at, checkin_min, status, last_target_woke_day, "
    "last_streak_woke_day, created_at, updated_at";

// Never fails: a value that cannot be read as its type takes the default
// above (target_at none also for NULL, checkin_min -1 also when it does not
// fit 32 bits; kind reads empty).
Goal goal_from_row(const sql::Statement& row);

struct GoalCheckin {
    std::string day;      // local "%Y-%m-%d"
    std::string who;      // "user", "character" or "both"
    std::string content;  // may be empty
};

// Which day stamp of a goal the life loop sets.
enum class GoalWokeDay { Target, Streak };

// A streak counts at most this many days.
inline constexpr int kMaxGoalStreak = 400;

}  // namespace orvane::storage
