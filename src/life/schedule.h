#pragma once
// The plan questions that only the life loop and the expression pass ask.
// The plan record and the questions the reply pipeline asks as well are in
// storage/records/day_plans.h, included here for the loop's convenience.
//
// Threading: any thread; each Store read takes the Store's lock for itself.

#include <cstdint>
#include <string_view>

#include "storage/records/day_plans.h"

namespace orvane::storage {
class Store;
}

namespace orvane::life {

// Whether her plan has her asleep at `hour` of `day` ("%Y-%m-%d"): the sleep
// flag of the item in force; with none in force, before `wake_hour`, whether
// the day before planned any sleep (last night's sleep runs on). A day that
// does not read as a date answers false there.
bool asleep_by_plan(storage::Store& store, std::string_view persona_id, std::string_view day,
                    std::uint32_t hour, std::uint32_t wake_hour);

}  // namespace orvane::life
