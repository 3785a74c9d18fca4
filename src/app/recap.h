#pragma once
// The recap of the time the program was closed: when it starts after more
// than two hours, she says a few words about that time (as a speech bubble,
// or as chat messages while she is on a trip) and posts them to her feed.
//
// Threading: daily_recap is one task of the async runtime; it holds no lock
// across the gateway call and the companion map only for the snapshot.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "character/persona.h"
#include "expression/executor.h"
#include "storage/records/trips.h"

namespace orvane::app {

// The recap runs when meta "last_seen" lies at least this far in the past.
inline constexpr std::int64_t kRecapMinClosedSecs = 7201;

// "{} 天", "{} 个小时" or "{} 分钟" (at least 1).
std::string recap_gap_text(std::int64_t closed_secs);
// "（这段时间你{}。）" for a trip that covers now, else "".
std::string recap_trip_text(const std::optional<storage::Trip>& trip);

// The moments feed's publisher as the recap sees it: true when the moment
// was stored (the publisher logs its own failures).
using MomentPublisher = std::function<bool(std::string_view persona_id, std::string_view text)>;

void daily_recap(const expression::ExpressionServices& services, const character::Persona& persona,
                 std::int64_t closed_secs, std::int64_t now, const MomentPublisher& publish);

// Seconds since meta "last_seen" when the recap is due, none otherwise.
std::optional<std::int64_t> recap_due(storage::Store& store, std::int64_t now);

}  // namespace orvane::app
