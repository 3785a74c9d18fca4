#pragma once
// Promises and timers: a record family of the Store, whose connection, lock and
// threading rule are in storage/store.h.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "storage/db_error.h"
#include "storage/records/promises.h"
#include "storage/store.h"
#include "storage/store_family.h"

namespace orvane::storage {

class PromiseStore : public detail::StoreFamily {
public:
    using StoreFamily::StoreFamily;

    // Books a promise due within the window (now, now + 730 days]; refuses a
    // duplicate with SQLITE_CONSTRAINT and the "[promise/dup]" notice, and a
    // time outside the window with InvalidQuery. Records "promise_made".
    DbResult<std::int64_t> add_promise(std::string_view persona_id, std::int64_t trigger_at,
                                       std::string_view text, std::string_view source_channel,
                                       std::string_view source_context, std::string_view repeat);
    // The duplicate rule of add_promise on its own; a failed search is none.
    std::optional<DuplicatePromise> find_duplicate_timer(std::string_view persona_id, std::int64_t trigger_at,
                                                         std::string_view text);
    // A goal's reminder: as add_promise, without the duplicate rule, on "wechat".
    DbResult<std::int64_t> add_goal_promise(std::string_view persona_id, std::int64_t trigger_at,
                                            std::string_view text, std::string_view source_context,
                                            std::string_view repeat, std::int64_t goal_id,
                                            std::string_view fallback_text);
    // Marks a pending promise done, books the next occurrence of a repeating
    // one and records "promise_kept", all in one transaction: when any of it
    // fails nothing changes and the failure is reported. A promise that is not
    // pending is left alone (success).
    DbResult<void> fire_promise(std::int64_t id);
    // Cancelled with fired_at now, whatever the status was.
    DbResult<void> cancel_promise(std::int64_t id);
    // Pending promises of every persona due at or before `now`, earliest first.
    DbResult<std::vector<Promise>> due_promises(std::int64_t now);
    // Pending, due after now, earliest first.
    DbResult<std::vector<Promise>> upcoming_promises(std::string_view persona_id, std::int64_t limit);
    // Done and fired after now - within, latest fired first.
    DbResult<std::vector<Promise>> recently_fired_promises(std::string_view persona_id, std::int64_t within,
                                                           std::int64_t limit);
};

}  // namespace orvane::storage
