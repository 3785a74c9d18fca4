#pragma once
// Memory maintenance: a record family of the Store, whose connection, lock and
// threading rule are in storage/store.h.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db_error.h"
#include "storage/records/messages.h"
#include "storage/records/moments.h"
#include "storage/records/profile.h"
#include "storage/records/user_events.h"
#include "storage/store.h"
#include "storage/store_family.h"

namespace orvane::storage {

class DistillStore : public detail::StoreFamily {
public:
    using StoreFamily::StoreFamily;

    // The persona's messages of every session with an id above `after_id`,
    // ascending id, at most `limit`.
    DbResult<std::vector<StoredMessage>> messages_after_id(std::string_view persona_id, std::int64_t after_id,
                                                           std::size_t limit);
    // The persona's `limit` messages with the highest ids below `before_id`, ascending id.
    DbResult<std::vector<StoredMessage>> messages_before_id(std::string_view persona_id,
                                                            std::int64_t before_id, std::size_t limit);
    // The user's own moments (persona "user") with an id above `after_id`, ascending, at most `limit`.
    DbResult<std::vector<Moment>> user_moments_after(std::int64_t after_id, std::size_t limit);
    // Runs the writes in order in one transaction ("BEGIN DEFERRED"); the
    // first that fails rolls every one back. `now` stamps reinforcements and
    // new rows.
    DbResult<void> apply_profile_writes(std::span<const ProfileWrite> writes, std::int64_t now);
    // Deletes these profile items in one transaction.
    DbResult<void> delete_user_profile_items(std::span<const std::int64_t> ids);
    // The persona's own event only; "asked" also stamps asked_at. The rows changed.
    DbResult<int> set_user_event_status(std::string_view persona_id, std::int64_t id, std::string_view status,
                                        std::int64_t now);
    // A new open event; its id.
    DbResult<std::int64_t> insert_user_event(std::string_view persona_id, std::string_view content,
                                             std::optional<std::int64_t> event_at,
                                             std::string_view importance, std::int64_t now);
    // Any persona's anchor by id; none without such a row.
    DbResult<std::optional<ScenarioAnchor>> get_scenario_anchor(std::int64_t id);
    // Mentions + 1 while the anchor is active; whether a row changed.
    DbResult<bool> reinforce_scenario_anchor(std::int64_t id, std::int64_t now);
    // The new confidence and verified = 1 while the anchor is active; whether a row changed.
    DbResult<bool> confirm_scenario_anchor(std::int64_t id, std::string_view confidence, std::int64_t now);
    // A distilled circle fact: an existing one (same source, persona and
    // content) gets last_reinforced and importance; true when it existed.
    DbResult<bool> renew_or_add_circle_memory(std::string_view persona_id, std::string_view content,
                                              std::string_view importance, std::int64_t now);
    // The session's persona; none without such a session.
    DbResult<std::optional<std::string>> session_persona_id(std::int64_t session_id);
    // Stores the session's summary unless one exists, in one statement; true when stored.
    DbResult<bool> insert_summary_once(std::int64_t session_id, std::string_view content, std::int64_t now);
};

}  // namespace orvane::storage
