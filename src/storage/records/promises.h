#pragma once
// Promises and timers: what the character has promised to do at a given time,
// the duplicate rule that keeps her from promising the same thing twice, and
// the repeat of a daily or weekly promise once kept.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/sql.h"

namespace orvane::storage {

struct Promise {
    std::int64_t id = 0;
    std::string persona_id;
    std::int64_t trigger_at = 0;
    std::string text;
    std::string status = "pending";  // "pending", "done" or "cancelled"
    std::int64_t created_at = 0;
    std::int64_t fired_at = 0;              // 0 while pending
    std::string source_channel = "wechat";  // "wechat", "note" or "moment"
    std::string source_context;
    std::string repeat;        // "daily", "weekly" or empty for once
    std::int64_t goal_id = 0;  // 0 for an ordinary promise or timer
    std::string fallback_text;
};

// The twelve columns promise_from_row reads, in its order.
inline constexpr std::string_view kPromiseColumns =
    "id, persona_id, trigger_at, text, status, created_at, fired_at, source_channel, source_context, "
    "repeat, goal_id, fallback_text";

// A promise is booked at most this far ahead (730 days).
inline constexpr std::int64_t kPromiseWindowSecs = 63'072'000;
inline constexpr std::int64_t kDailyStepSecs = 86'400;
inline constexpr std::int64_t kWeeklyStepSecs = 604'800;
// Missed occurrences caught up on when a repeating promise fires late.
inline constexpr int kMaxCatchUpSteps = 400;

// Never fails: a column that cannot be read as its type (NULL included) takes
// the field's default above.
Promise promise_from_row(const sql::Statement& row);

struct DuplicatePromise {
    std::int64_t id = 0;
    std::int64_t trigger_at = 0;
    std::string text;
    bool same_minute = false;  // due in the same minute as the new one
};

// The first pending non-goal promise of the persona that is due in the same
// minute as `trigger_at` or whose text has the same promise_dedup_key. Works
// on a connection whose lock the caller holds. A query that cannot run, and a
// row that cannot be read, count as no duplicate.
std::optional<DuplicatePromise> find_duplicate_promise(sql::Connection& connection,
                                                       std::string_view persona_id, std::int64_t trigger_at,
                                                       std::string_view text);

// The text without white space, the punctuation and the particles that do not
// change what was promised, letters lower-cased.
std::string promise_dedup_key(std::string_view text);

// "daily", "weekly" or the empty text (once).
std::string normalize_repeat(std::string_view text);

// The "[promise/dup]" notice of a refused duplicate.
std::string duplicate_promise_notice(const DuplicatePromise& duplicate);

}  // namespace orvane::storage
