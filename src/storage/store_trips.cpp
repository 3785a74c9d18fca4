#include <fmt/format.h>

#include <cmath>

#include "storage/store_support.h"
#include "storage/store_trips.h"
#include "util/clock.h"

namespace orvane::storage {

Trip trip_from_row(const sql::Statement& row) {
    Trip trip;
    trip.id = row.int64_or(0, 0);
    trip.persona_id = row.text_or(1, "");
    trip.destination = row.text_or(2, "");
    trip.note = row.text_or(3, "");
    trip.start_at = row.int64_or(4, 0);
    trip.end_at = row.int64_or(5, 0);
    trip.status = row.text_or(6, "active");
    if (row.column_count() > 7) {
        trip.post_trip_recovery_days = row.int32_or(7, -1);
    }
    return trip;
}

namespace {

DbResult<Trip> read_trip(const sql::Statement& row) {
    return trip_from_row(row);
}

}  // namespace

DbResult<std::int64_t> TripStore::add_trip(std::string_view persona_id, std::string_view destination,
                                           std::string_view note, std::int64_t start_at, std::int64_t end_at,
                                           std::string_view status) {
    std::lock_guard lock(mutex_);
    return detail::inserted_id(
        connection_, sql::execute(connection_,
                                  "INSERT INTO trips (persona_id, destination, note, start_at, end_at, "
                                  "created_at, status) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                                  persona_id, destination, note, start_at, end_at, util::now_secs(), status));
}

DbResult<std::optional<Trip>> TripStore::active_trip_at(std::string_view persona_id, std::int64_t t) {
    std::lock_guard lock(mutex_);
    return sql::query_optional(connection_,
                               fmt::format("SELECT {} FROM trips WHERE persona_id = ?1 AND status = 'active' "
                                           "AND start_at <= ?2 AND end_at > ?2 "
                                           "ORDER BY start_at DESC, id DESC LIMIT 1",
                                           kTripColumns),
                               read_trip, persona_id, t);
}

DbResult<std::optional<Trip>> TripStore::next_pending_trip(std::string_view persona_id) {
    std::lock_guard lock(mutex_);
    return sql::query_optional(
        connection_,
        fmt::format("SELECT {} FROM trips WHERE persona_id = ?1 AND status = 'pending' "
                    "ORDER BY start_at ASC, id ASC LIMIT 1",
                    kTripColumns),
        read_trip, persona_id);
}

DbResult<void> TripStore::update_trip_end(std::int64_t id, std::int64_t end_at, std::string_view note) {
    std::lock_guard lock(mutex_);
    return detail::as_void(
        sql::execute(connection_, "UPDATE trips SET end_at = ?2, note = ?3 WHERE id = ?1", id, end_at, note));
}

DbResult<void> TripStore::finish_trip_now(std::int64_t id, std::int64_t end_at) {
    std::lock_guard lock(mutex_);
    return detail::as_void(
        sql::execute(connection_, "UPDATE trips SET status = 'done', end_at = ?2 WHERE id = ?1", id, end_at));
}

DbResult<std::vector<Trip>> TripStore::move_due_trips(std::string_view from_status,
                                                      std::string_view to_status, std::int64_t now) {
    std::lock_guard lock(mutex_);
    const std::string_view due_column = from_status == "pending" ? "start_at" : "end_at";
    ORVANE_TRY(tx, sql::Transaction::begin(connection_, sql::Transaction::Mode::Immediate));
    ORVANE_TRY(trips,
               sql::query_rows(connection_,
                               fmt::format("SELECT {} FROM trips WHERE status = ?1 AND {} <= ?2 ORDER BY id",
                                           kTripColumns, due_column),
                               read_trip, from_status, now));
    for (const Trip& trip : *trips) {
        ORVANE_TRY(moved, sql::execute(connection_, "UPDATE trips SET status = ?2 WHERE id = ?1", trip.id,
                                       to_status));
    }
    ORVANE_TRY(committed, tx->commit());
    return std::move(*trips);
}

DbResult<void> TripStore::set_trip_recovery_days(std::int64_t id, std::int32_t days) {
    std::lock_guard lock(mutex_);
    return detail::as_void(
        sql::execute(connection_, "UPDATE trips SET post_trip_recovery_days = ?2 WHERE id = ?1", id, days));
}

DbResult<std::optional<Trip>> TripStore::latest_finished_trip(std::string_view persona_id,
                                                              std::int64_t min_secs) {
    std::lock_guard lock(mutex_);
    return sql::query_optional(
        connection_,
        fmt::format("SELECT {}, post_trip_recovery_days FROM trips WHERE persona_id = ?1 "
                    "AND status = 'done' AND end_at - start_at >= ?2 "
                    "ORDER BY end_at DESC, id DESC LIMIT 1",
                    kTripColumns),
        read_trip, persona_id, min_secs);
}

DbResult<std::vector<ActivityMinutes>> TripStore::activity_minutes_by_class(std::string_view persona_id,
                                                                            std::int64_t since) {
    std::lock_guard lock(mutex_);
    return sql::query_rows(
        connection_,
        "SELECT class, SUM(ended_at - started_at) AS total FROM ta_activity_runs "
        "WHERE persona_id = ?1 AND started_at >= ?2 AND ended_at > started_at "
        "GROUP BY class ORDER BY total DESC",
        [](const sql::Statement& row) -> DbResult<ActivityMinutes> {
            // The total is positive: every run counted ends after it starts.
            // A REAL time somewhere makes the sum REAL.
            std::int64_t minutes = 0;
            if (auto seconds = row.get_int64(1)) {
                minutes = *seconds / 60 + (*seconds % 60 >= 30 ? 1 : 0);
            } else {
                minutes = std::llround(row.double_or(1, 0.0) / 60.0);
            }
            return ActivityMinutes{row.text_or(0, ""), minutes};
        },
        persona_id, since);
}

TripStore Store::trips() {
    return TripStore(*this);
}

}  // namespace orvane::storage
