#include <fmt/format.h>

#include <charconv>
#include <set>

#include "storage/store.h"
#include "storage/store_support.h"
#include "util/local_dates.h"
#include "util/result.h"
#include "util/textutil.h"

namespace orvane::storage {

namespace {

DbResult<Goal> read_goal(const sql::Statement& row) {
    return goal_from_row(row);
}

// A whole number that fits 64 bits: an optional sign, then decimal digits only.
std::optional<std::int64_t> goal_id_of(std::string_view key) {
    std::string_view digits = key;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        digits.remove_prefix(1);
    }
    if (!util::is_digit_string(digits)) {
        return std::nullopt;
    }
    // from_chars takes a "-" but not a "+".
    const std::string_view number = key.front() == '+' ? key.substr(1) : key;
    std::int64_t id = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), id);
    if (error != std::errc() || end != number.data() + number.size()) {
        return std::nullopt;
    }
    return id;
}

// "%key%" with the key's own "%" and "_" removed, so free words never act as
// wildcards (a key of only those matches any title).
std::string contains_pattern(std::string_view key) {
    std::string pattern = "%";
    for (char c : key) {
        if (c != '%' && c != '_') {
            pattern += c;
        }
    }
    pattern += '%';
    return pattern;
}

}  // namespace

Goal goal_from_row(const sql::Statement& row) {
    Goal goal;
    goal.id = row.int64_or(0, 0);
    goal.persona_id = row.text_or(1, "");
    goal.title = row.text_or(2, "");
    goal.kind = row.text_or(3, "");
    goal.note = row.text_or(4, "");
    if (auto target = row.get_int64(5)) {
        goal.target_at = *target;
    }
    goal.checkin_min = row.int32_or(6, -1);
    goal.status = row.text_or(7, "active");
    goal.last_target_woke_day = row.text_or(8, "");
    goal.last_streak_woke_day = row.text_or(9, "");
    goal.created_at = row.int64_or(10, 0);
    goal.updated_at = row.int64_or(11, 0);
    return goal;
}

DbResult<std::optional<Goal>> Store::get_goal(std::int64_t id) {
    std::lock_guard lock(mutex_);
    return sql::query_optional(connection_, fmt::format("SELECT {} FROM goals WHERE id = ?1", kGoalColumns),
                               read_goal, id);
}

DbResult<std::vector<Goal>> Store::active_goals(std::string_view persona_id) {
    std::lock_guard lock(mutex_);
    return sql::query_rows(connection_,
                           fmt::format("SELECT {} FROM goals WHERE persona_id = ?1 AND status = 'active' "
                                       "ORDER BY created_at ASC, id ASC",
                                       kGoalColumns),
                           read_goal, persona_id);
}

DbResult<std::optional<Goal>> Store::find_goal(std::string_view persona_id, std::string_view key) {
    const std::string_view trimmed = util::trim_white_space(key);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    std::lock_guard lock(mutex_);
    if (auto id = goal_id_of(trimmed)) {
        auto by_id = sql::query_optional(
            connection_, fmt::format("SELECT {} FROM goals WHERE persona_id = ?1 AND id = ?2", kGoalColumns),
            read_goal, persona_id, *id);
        if (!by_id || *by_id) {
            return by_id;
        }
    }
    return sql::query_optional(connection_,
                               fmt::format("SELECT {} FROM goals WHERE persona_id = ?1 AND status = 'active' "
                                           "AND (title = ?2 OR title LIKE ?3) "
                                           "ORDER BY (title = ?2) DESC, created_at ASC, id ASC LIMIT 1",
                                           kGoalColumns),
                               read_goal, persona_id, trimmed, contains_pattern(trimmed));
}

DbResult<void> Store::set_goal_woke_day(std::int64_t goal_id, GoalWokeDay which, std::string_view day,
                                        std::int64_t now) {
    const std::string_view column =
        which == GoalWokeDay::Target ? "last_target_woke_day" : "last_streak_woke_day";
    std::lock_guard lock(mutex_);
    return detail::as_void(sql::execute(
        connection_, fmt::format("UPDATE goals SET {} = ?2, updated_at = ?3 WHERE id = ?1", column), goal_id,
        day, now));
}

DbResult<bool> Store::has_goal_checkin(std::int64_t goal_id, std::string_view day) {
    std::lock_guard lock(mutex_);
    ORVANE_TRY(count, sql::query_int64(connection_,
                                       "SELECT COUNT(*) FROM goal_checkins WHERE goal_id = ?1 AND day = ?2",
                                       goal_id, day));
    return *count > 0;
}

DbResult<std::vector<GoalCheckin>> Store::goal_checkins_since(std::int64_t goal_id,
                                                              std::string_view since_day) {
    std::lock_guard lock(mutex_);
    return sql::query_rows(
        connection_,
        "SELECT day, who, content FROM goal_checkins WHERE goal_id = ?1 AND day >= ?2 ORDER BY day DESC, id "
        "DESC",
        [](const sql::Statement& row) -> DbResult<GoalCheckin> {
            return GoalCheckin{row.text_or(0, ""), row.text_or(1, ""), row.text_or(2, "")};
        },
        goal_id, since_day);
}

DbResult<int> Store::goal_streak(std::int64_t goal_id, const util::CalendarDate& day) {
    // Before the first representable date nothing can have been checked in.
    const util::CalendarDate since =
        util::add_days(day, -kMaxGoalStreak).value_or(util::CalendarDate{-32767, 1, 1});
    ORVANE_TRY(checkins, goal_checkins_since(goal_id, util::date_string(since)));
    std::set<std::string> days;
    for (const GoalCheckin& checkin : *checkins) {
        days.insert(checkin.day);
    }
    // A day not yet checked in does not break the streak before it is over.
    std::optional<util::CalendarDate> current = day;
    if (!days.contains(util::date_string(day))) {
        current = util::add_days(day, -1);
    }
    int streak = 0;
    while (streak < kMaxGoalStreak && current && days.contains(util::date_string(*current))) {
        ++streak;
        current = util::add_days(*current, -1);
    }
    return streak;
}

}  // namespace orvane::storage
