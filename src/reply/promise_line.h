#pragma once
// The line by which her prompt lists a pending promise, and the plan tests
// that decide how long a plain chat message waits.
//
// Pure functions; any thread. Local time is read through util::local_tm.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/records/day_plans.h"
#include "storage/records/promises.h"

namespace orvane::reply {

// "03月05日 07:05（还有2小时）：text" with the repeat mark of a daily or weekly
// promise; the year leads the date when it is not now's. A due or past
// promise counts as one minute away; a time the calendar cannot show is "到点".
std::string format_promise_line(std::int64_t now, const storage::Promise& promise);

// The plan's item in force at the local hour (see storage::current_slot).
std::optional<storage::Intent> slot_at_hour(std::vector<storage::Intent> plan, std::uint32_t hour);

// False when the activity is a rest ("发呆", "散步", ...); a blank one counts as busy.
bool is_busy_activity(const storage::Intent& intent);

// The text unchanged when it is not blank, else none.
std::optional<std::string> non_empty_trimmed(std::optional<std::string> text);

}  // namespace orvane::reply
