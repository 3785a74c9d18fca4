#include <fmt/format.h>

#include <charconv>
#include <set>

#include "storage/store_goals.h"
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

DbResult<std::optional<Goal>> GoalStore::get_goal(std::int64_t id) {
    std::lock_guard lock(mutex_);
    return sql::query_optional(connection_, fmt::format("SELECT {} FROM goals WHERE id = ?1", kGoalColumns),
                               read_goal, id);
}

DbResult<std::vector<Goal>> GoalStore::active_goals(std::string_view persona_id) {
    std::lock_guard lock(mutex_);
    return sql::query_rows(connection_,
                           fmt::format("SELECT {} FROM goals WHERE persona_id = ?1 AND status = 'active' "
                                       "ORDER BY created_at ASC, id ASC",
                                       kGoalColumns),
                           read_goal, persona_id);
}

namespace {

enum class GoalsById : std::uint8_t { AnyStatus, ActiveOnly };

// The lookup both finders share; the caller holds the connection lock.
DbResult<std::optional<Goal>> find_goal_locked(sql::Connection& connection, std::string_view persona_id,
                                               std::string_view key, GoalsById by_id_rule) {
    const std::string_view trimmed = util::trim_white_space(key);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    if (auto id = goal_id_of(trimmed)) {
        auto by_id = sql::query_optional(
            connection,
            fmt::format("SELECT {} FROM goals WHERE persona_id = ?1 AND id = ?2{}", kGoalColumns,
                        by_id_rule == GoalsById::ActiveOnly ? " AND status = 'active'" : ""),
            read_goal, persona_id, *id);
        if (!by_id || *by_id) {
            return by_id;
        }
    }
    return sql::query_optional(connection,
                               fmt::format("SELECT {} FROM goals WHERE persona_id = ?1 AND status = 'active' "
                                           "AND (title = ?2 OR title LIKE ?3) "
                                           "ORDER BY (title = ?2) DESC, created_at ASC, id ASC LIMIT 1",
                                           kGoalColumns),
                               read_goal, persona_id, trimmed, contains_pattern(trimmed));
}

}  // namespace

DbResult<std::optional<Goal>> GoalStore::find_goal(std::string_view persona_id, std::string_view key) {
    std::lock_guard lock(mutex_);
    return find_goal_locked(connection_, persona_id, key, GoalsById::AnyStatus);
}

DbResult<std::optional<Goal>> GoalStore::find_active_goal(std::string_view persona_id, std::string_view key) {
    std::lock_guard lock(mutex_);
    return find_goal_locked(connection_, persona_id, key, GoalsById::ActiveOnly);
}

DbResult<std::optional<std::int64_t>> GoalStore::insert_goal_capped(const Goal& goal,
                                                                    std::int64_t max_active) {
    std::lock_guard lock(mutex_);
    // The count and the insert under one hold of the lock: two goals set at
    // once can never both pass the cap.
    ORVANE_TRY(active,
               sql::query_int64(connection_,
                                "SELECT COUNT(*) FROM goals WHERE persona_id = ?1 AND status = 'active'",
                                goal.persona_id));
    if (*active >= max_active) {
        return std::optional<std::int64_t>();
    }
    ORVANE_TRY(
        id,
        detail::inserted_id(
            connection_,
            sql::execute(connection_,
                         "INSERT INTO goals (persona_id, title, kind, note, target_at, checkin_min, "
                         "status, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'active', ?7, ?7)",
                         goal.persona_id, goal.title, goal.kind, goal.note, goal.target_at, goal.checkin_min,
                         goal.created_at)));
    return std::optional<std::int64_t>(*id);
}

DbResult<void> GoalStore::record_goal_checkin(std::int64_t goal_id, std::string_view persona_id,
                                              std::string_view day, std::string_view who,
                                              std::string_view content, std::int64_t now) {
    std::lock_guard lock(mutex_);
    // No UPSERT in this SQLite: update the day's row, insert when there was
    // none; created_at of an existing row stays.
    ORVANE_TRY(tx, sql::Transaction::begin(connection_, sql::Transaction::Mode::Immediate));
    ORVANE_TRY(updated, sql::execute(connection_,
                                     "UPDATE goal_checkins SET content = ?4, updated_at = ?5 "
                                     "WHERE goal_id = ?1 AND day = ?2 AND who = ?3",
                                     goal_id, day, who, content, now));
    if (*updated == 0) {
        ORVANE_TRY(inserted,
                   sql::execute(connection_,
                                "INSERT INTO goal_checkins (goal_id, persona_id, day, who, content, "
                                "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)",
                                goal_id, persona_id, day, who, content, now));
    }
    ORVANE_TRY(committed, tx->commit());
    return {};
}

DbResult<void> GoalStore::end_goal(std::int64_t goal_id, std::string_view status, std::int64_t now) {
    std::lock_guard lock(mutex_);
    // One transaction: an ended goal whose reminders keep firing, or a live
    // goal without them, never stays behind.
    ORVANE_TRY(tx, sql::Transaction::begin(connection_, sql::Transaction::Mode::Immediate));
    ORVANE_TRY(goal, sql::execute(
                         connection_,
                         "UPDATE goals SET status = ?2, updated_at = ?3 WHERE id = ?1 AND status = 'active'",
                         goal_id, status, now));
    ORVANE_TRY(promises, sql::execute(connection_,
                                      "UPDATE promises SET status = 'cancelled', fired_at = ?2 "
                                      "WHERE goal_id = ?1 AND status = 'pending'",
                                      goal_id, now));
    ORVANE_TRY(committed, tx->commit());
    return {};
}

DbResult<void> GoalStore::set_goal_woke_day(std::int64_t goal_id, GoalWokeDay which, std::string_view day,
                                            std::int64_t now) {
    const std::string_view column =
        which == GoalWokeDay::Target ? "last_target_woke_day" : "last_streak_woke_day";
    std::lock_guard lock(mutex_);
    return detail::as_void(sql::execute(
        connection_, fmt::format("UPDATE goals SET {} = ?2, updated_at = ?3 WHERE id = ?1", column), goal_id,
        day, now));
}

DbResult<bool> GoalStore::has_goal_checkin(std::int64_t goal_id, std::string_view day) {
    std::lock_guard lock(mutex_);
    ORVANE_TRY(count, sql::query_int64(connection_,
                                       "SELECT COUNT(*) FROM goal_checkins WHERE goal_id = ?1 AND day = ?2",
                                       goal_id, day));
    return *count > 0;
}

DbResult<std::vector<GoalCheckin>> GoalStore::goal_checkins_since(std::int64_t goal_id,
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

DbResult<int> GoalStore::goal_streak(std::int64_t goal_id, const util::CalendarDate& day) {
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

GoalStore Store::goals() {
    return GoalStore(*this);
}

}  // namespace orvane::storage
