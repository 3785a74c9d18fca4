#pragma once
// Day plans: a record family of the Store, whose connection, lock and threading
// rule are in storage/store.h.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "storage/db_error.h"
#include "storage/records/day_plans.h"
#include "storage/store.h"
#include "storage/store_family.h"

namespace orvane::storage {

class PlanStore : public detail::StoreFamily {
public:
    using StoreFamily::StoreFamily;

    // None for no row, a failed query and an unreadable plan alike; sorted by
    // start hour, whatever order an older version stored.
    std::optional<std::vector<Intent>> get_schedule_day(std::string_view persona_id, std::string_view day);
    // Replaces the day's plan, sorted by start hour, keeping the row's id and
    // created_at; a new row is created now.
    DbResult<void> upsert_schedule_day(std::string_view persona_id, std::string_view day,
                                       const std::vector<Intent>& plan);
    // No plan to delete is no failure.
    DbResult<void> delete_schedule_day(std::string_view persona_id, std::string_view day);
    // The persona's plans of days sorting before `day` ("%Y-%m-%d"); the number deleted.
    DbResult<std::int64_t> delete_schedule_days_before(std::string_view persona_id, std::string_view day);
};

}  // namespace orvane::storage
