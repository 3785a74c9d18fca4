#pragma once
// Her two opportunity slots a day: "breath" at 14:00 and "echo" at 20:00
// local time, each open for an hour. Once a minute the jobs thread asks
// plan_moment_slots whether a slot came due; a due slot is marked consumed
// before anything else happens to it, then gets a "moment_generate" job
// unless the day is full or an echo has nothing to answer. The slots wait
// while the persona's initial history is unfinished, and on a fresh
// installation until the first meeting has begun it.
//
// Threading: plan_moment_slots runs on the jobs thread and holds
// moments_scheduler_lock for its whole pass; the first meeting and the
// "moment_history" job take the same lock around the initial-history marker.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "moments/moment_records.h"
#include "storage/store.h"
#include "util/result.h"

namespace orvane::moments {

inline constexpr std::string_view kInitialHistoryKey = "moments_initial_history_v2";

// The one lock of the initial history (no data of its own).
std::mutex& moments_scheduler_lock();

// "moment_slots:{persona}:{%Y-%m-%d}".
std::string moment_slots_key(std::string_view persona_id, std::string_view date);

// The two slots of the local date of `now`; "当前日期无效" when `now` has no
// local date, "时间槽日期无效" when 14:00 or 20:00 is not one instant that day.
util::Result<std::vector<DailySlot>, std::string> fresh_daily_slots(std::int64_t now);

// The day gate: two or more public posts of the persona today, or a count
// that cannot be read.
bool count_moments_today(storage::Store& store, std::string_view persona_id);

// The user's and her chat lines of the last 72 hours an echo post may answer
// (the last 60, one "[source=messages:...] ..." line each); empty when the
// user said nothing in that time.
util::Result<std::string, std::string> echo_material(storage::Store& store, std::string_view persona_id,
                                                     std::int64_t now);

// One pass at `now` for the persona.
util::Result<void, std::string> plan_moment_slots(storage::Store& store, std::string_view persona_id,
                                                  std::int64_t now);

}  // namespace orvane::moments
