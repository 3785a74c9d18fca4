#pragma once
// Trips and activity runs: a record family of the Store, whose connection, lock
// and threading rule are in storage/store.h.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "storage/db_error.h"
#include "storage/records/trips.h"
#include "storage/store.h"
#include "storage/store_family.h"

namespace orvane::storage {

class TripStore : public detail::StoreFamily {
public:
    using StoreFamily::StoreFamily;

    // Inserts a trip as given (status stored unchanged), created now; its id.
    DbResult<std::int64_t> add_trip(std::string_view persona_id, std::string_view destination,
                                    std::string_view note, std::int64_t start_at, std::int64_t end_at,
                                    std::string_view status);
    // The persona's "active" trip with start_at <= t < end_at; of several, the
    // one that started last.
    DbResult<std::optional<Trip>> active_trip_at(std::string_view persona_id, std::int64_t t);
    // The persona's "pending" trip that starts first.
    DbResult<std::optional<Trip>> next_pending_trip(std::string_view persona_id);
    // Replaces end time and note, whatever the trip's status.
    DbResult<void> update_trip_end(std::int64_t id, std::int64_t end_at, std::string_view note);
    // Ends the trip at `end_at`: status "done".
    DbResult<void> finish_trip_now(std::int64_t id, std::int64_t end_at);
    // Every persona's trips of `from_status` that are due at `now` (pending
    // ones by start_at, active ones by end_at) become `to_status` ("active",
    // "done") in one transaction; the trips as they were read, by id.
    DbResult<std::vector<Trip>> move_due_trips(std::string_view from_status, std::string_view to_status,
                                               std::int64_t now);
    DbResult<void> set_trip_recovery_days(std::int64_t id, std::int32_t days);
    // The persona's "done" trip of at least `min_secs` that ended last, with
    // its recovery days.
    DbResult<std::optional<Trip>> latest_finished_trip(std::string_view persona_id, std::int64_t min_secs);
    // Per class, the rounded minutes of the persona's runs that started at or
    // after `since` and end after their start; largest first.
    DbResult<std::vector<ActivityMinutes>> activity_minutes_by_class(std::string_view persona_id,
                                                                     std::int64_t since);
};

}  // namespace orvane::storage
