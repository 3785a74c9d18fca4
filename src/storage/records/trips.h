#pragma once
// Trips: the character's journeys and errands away from home. Activity
// minutes: the user's desktop activity per class, read only in aggregate.

#include <cstdint>
#include <string>

#include "storage/sql.h"

namespace orvane::storage {

struct Trip {
    std::int64_t id = 0;
    std::string persona_id;
    std::string destination;
    std::string note;  // empty when none (a NULL note reads as empty)
    std::int64_t start_at = 0;
    std::int64_t end_at = 0;
    std::string status = "active";  // "pending", "active", "done" or "cancelled"
    // Rest days after the trip, -1 when not set. Only the life loop's own
    // statements select it; rows of the seven-column queries carry -1.
    std::int32_t post_trip_recovery_days = -1;
};

// The columns trip_from_row reads, in its order (without
// post_trip_recovery_days, which a query may append as an eighth).
inline constexpr std::string_view kTripColumns =
    "id, persona_id, destination, note, start_at, end_at, status";

// Never fails: a column that cannot be read as its type (or is absent) takes
// the field's default above.
Trip trip_from_row(const sql::Statement& row);

// Whole minutes of one activity class since a time.
struct ActivityMinutes {
    std::string activity_class;  // "office", "study", "comm", "entertainment" or "unknown"
    std::int64_t minutes = 0;
};

}  // namespace orvane::storage
