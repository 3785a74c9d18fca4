#pragma once
// Goals and check-ins: a record family of the Store, whose connection, lock and
// threading rule are in storage/store.h.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "storage/db_error.h"
#include "storage/records/goals.h"
#include "storage/store.h"
#include "storage/store_family.h"
#include "util/local_dates.h"

namespace orvane::storage {

class GoalStore : public detail::StoreFamily {
public:
    using StoreFamily::StoreFamily;

    // Any persona, any status; none when there is no such goal.
    DbResult<std::optional<Goal>> get_goal(std::int64_t id);
    // The persona's active goals, oldest first.
    DbResult<std::vector<Goal>> active_goals(std::string_view persona_id);
    // A whole number names the persona's goal of that id (any status);
    // otherwise, or when there is none, the active goal whose title is the
    // key, else the oldest whose title contains it (wildcards taken literally).
    DbResult<std::optional<Goal>> find_goal(std::string_view persona_id, std::string_view key);
    // As find_goal, but only active goals: an id of a goal that has ended is
    // looked for among the active titles instead.
    DbResult<std::optional<Goal>> find_active_goal(std::string_view persona_id, std::string_view key);
    // Inserts an active goal (persona, title, kind, note, target_at,
    // checkin_min; created_at and updated_at both goal.created_at) unless the
    // persona already has `max_active` active ones: then none, nothing written.
    DbResult<std::optional<std::int64_t>> insert_goal_capped(const Goal& goal, std::int64_t max_active);
    // One row per goal, day and who: a second check-in replaces the content
    // and updated_at, created_at stays.
    DbResult<void> record_goal_checkin(std::int64_t goal_id, std::string_view persona_id,
                                       std::string_view day, std::string_view who, std::string_view content,
                                       std::int64_t now);
    // An active goal becomes `status` and its pending promises are cancelled,
    // in one transaction.
    DbResult<void> end_goal(std::int64_t goal_id, std::string_view status, std::int64_t now);
    DbResult<void> set_goal_woke_day(std::int64_t goal_id, GoalWokeDay which, std::string_view day,
                                     std::int64_t now);
    // Whether anyone checked in on the goal on that day ("%Y-%m-%d").
    DbResult<bool> has_goal_checkin(std::int64_t goal_id, std::string_view day);
    // Check-ins on or after since_day, latest day first, then latest recorded.
    DbResult<std::vector<GoalCheckin>> goal_checkins_since(std::int64_t goal_id, std::string_view since_day);
    // Consecutive checked-in days up to `day` (or up to the day before, while
    // `day` has none yet), at most 400. Locks only inside the check-in query.
    DbResult<int> goal_streak(std::int64_t goal_id, const util::CalendarDate& day);
};

}  // namespace orvane::storage
