#pragma once
// User events, scenario anchors and setbacks: a record family of the Store,
// whose connection, lock and threading rule are in storage/store.h.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "storage/db_error.h"
#include "storage/records/user_events.h"
#include "storage/store.h"
#include "storage/store_family.h"

namespace orvane::storage {

class UserEventStore : public detail::StoreFamily {
public:
    using StoreFamily::StoreFamily;

    // The persona's "open" and "asked" events: open first, then high
    // importance, then dated ones by event_at, undated ones by updated_at,
    // then newest id.
    DbResult<std::vector<UserEvent>> open_user_events(std::string_view persona_id);
    // Updates the persona's active anchor of this kind (mentions + 1) or
    // inserts one; returns its id. Refused with InvalidQuery, writing nothing,
    // for a kind or confidence outside the vocabulary, a blank title or
    // evidence, or a new anchor while MAX_ACTIVE_ANCHORS are active.
    DbResult<std::int64_t> upsert_scenario_anchor(std::string_view persona_id, std::string_view kind,
                                                  std::string_view title,
                                                  std::optional<std::int64_t> anchor_at,
                                                  std::string_view confidence, std::string_view evidence,
                                                  std::string_view note, std::int64_t now);
    // Ends the anchor if it is active, whoever's it is; true when it was.
    DbResult<bool> end_scenario_anchor(std::int64_t id, std::int64_t now);
    // Most recently updated first, then newest id.
    DbResult<std::vector<ScenarioAnchor>> active_scenario_anchors(std::string_view persona_id);
    // Of the persona's setbacks with until > now, the newest row.
    DbResult<std::optional<Setback>> active_setback(std::string_view persona_id, std::int64_t now);
    // The persona's "open" and "asked" events dated before `before` become
    // "dropped" (updated_at now); the number of rows changed.
    DbResult<std::int64_t> drop_stale_user_events(std::string_view persona_id, std::int64_t before,
                                                  std::int64_t now);
    // The persona's "open" events dated in [from, to) that never woke or woke
    // at or before `woke_before`: high importance first, then by event_at.
    DbResult<std::vector<UserEvent>> due_user_events(std::string_view persona_id, std::int64_t from,
                                                     std::int64_t to, std::int64_t woke_before);
    DbResult<void> mark_user_event_woke(std::int64_t id, std::int64_t now);

    // The facts the whole circle knows: "high" first, then most recently
    // reinforced, then newest id; at most `limit`.
    DbResult<std::vector<CircleMemory>> circle_memories(std::size_t limit);
};

}  // namespace orvane::storage
