#pragma once
// Memory search of the chat history: a record family of the Store, whose
// connection, lock and threading rule are in storage/store.h.
//
// Newest first; `role` none for every role. Rows of the persona's sessions
// from `since` on.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db_error.h"
#include "storage/records/messages.h"
#include "storage/store.h"
#include "storage/store_family.h"

namespace orvane::storage {

class MemorySearchStore : public detail::StoreFamily {
public:
    using StoreFamily::StoreFamily;

    // The messages that carry a vector.
    DbResult<std::vector<MemoryVectorHit>> message_vector_candidates(std::string_view persona_id,
                                                                     std::int64_t since,
                                                                     std::optional<std::string_view> role,
                                                                     std::int64_t limit);
    // The messages whose content matches the LIKE pattern (ASCII case ignored).
    DbResult<std::vector<MemoryHit>> search_messages_like(std::string_view persona_id, std::int64_t since,
                                                          std::string_view pattern,
                                                          std::optional<std::string_view> role,
                                                          std::int64_t limit);
    // The file name of the persona's newest message picture, none without one.
    DbResult<std::optional<std::string>> latest_chat_image(std::string_view persona_id);
};

}  // namespace orvane::storage
