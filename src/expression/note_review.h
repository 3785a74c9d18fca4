#pragma once
// The material of the late-night note review: how long the two have known
// each other, when the user was active on each of the last days, what the
// user said recently in the user's own words, and the matters in the
// user's life she keeps track of. The pass decides whether a review
// happens; this only reads.
//
// Never fails: a section whose query fails is left out. Any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace orvane::storage {
class Store;
}

namespace orvane::expression {

// One day's line: the hours with at least max(8 % of the day's messages, 1),
// consecutive hours merged ("9-10点、22点"), after "6/2 一"; none when no
// hour qualifies.
std::optional<std::string> active_hours_line(std::string_view day,
                                             std::span<const std::pair<std::int32_t, std::int64_t>> hours);

std::string note_review_context(storage::Store& store, std::string_view persona_id, std::int64_t now,
                                std::int64_t days_known, std::int64_t user_messages);

}  // namespace orvane::expression
