#pragma once
// What is on her mind right now: up to five short lines, in the second
// person, that the proactive-expression pass gives the model before she
// decides whether to speak up on her own.
//
// generate_thoughts never fails: a source that cannot be read adds nothing.
// Side effects: it loads (and so steps and stores) the emotional state, and
// stamps meta "flashback_at_{persona}" when an old memory surfaces.
// Any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/records/profile.h"

namespace orvane::storage {
class Store;
}

namespace orvane::character {

inline constexpr std::size_t kMaxThoughts = 5;

// One row of the faint-memory query.
using FaintMemoryRow = storage::ProfileMemoryRow;

// (content, |valence|) when the memory has faded to [0.1, 0.28) by now
// (strength halves every 60 days since last reinforced).
std::optional<std::pair<std::string, double>> faint_memory_row(const FaintMemoryRow& row, std::int64_t now);

// The line of a goal she shares with the user. checkin_min < 0: no daily
// check-in.
std::string shared_goal_thought(std::string_view title, std::int32_t checkin_min, bool checked_in_today,
                                std::optional<std::int64_t> target_at, std::int64_t now);

// The line of an event in the user's life she keeps in mind; none when the
// content is blank. `status` is "open" or "asked".
std::optional<std::string> user_event_thought(std::string_view content, std::optional<std::int64_t> event_at,
                                              std::string_view status, std::int64_t now);

// `anchor_phase`: the phase (1..6) of the most pressing scenario anchor.
// `working_late` / `playing_late`: the night flags of the expression pass.
std::vector<std::string> generate_thoughts(storage::Store& store, std::string_view persona_id,
                                           std::int64_t now, std::optional<int> anchor_phase,
                                           bool working_late, bool playing_late);

}  // namespace orvane::character
