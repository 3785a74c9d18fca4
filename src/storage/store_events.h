#pragma once
// Events: a record family of the Store, whose connection, lock and threading
// rule are in storage/store.h.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "storage/db_error.h"
#include "storage/records/events.h"
#include "storage/store.h"
#include "storage/store_family.h"

namespace orvane::storage {

class EventStore : public detail::StoreFamily {
public:
    using StoreFamily::StoreFamily;

    // Inserts an event with meta_json empty and created_at now; returns its id.
    DbResult<std::int64_t> add_event(std::string_view persona_id, std::string_view kind,
                                     std::string_view content, std::optional<std::int64_t> ref_id,
                                     std::int16_t delta_mood);
    // The persona's newest events first, at most `limit`.
    DbResult<std::vector<EventRecord>> recent_events(std::string_view persona_id, std::size_t limit);
};

}  // namespace orvane::storage
