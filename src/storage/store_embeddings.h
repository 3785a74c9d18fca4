#pragma once
// Embedding back-fill: a record family of the Store, whose connection, lock and
// threading rule are in storage/store.h.
//
// One statement each, so the back-fill holds the lock only that long.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "storage/db_error.h"
#include "storage/records/messages.h"
#include "storage/store.h"
#include "storage/store_family.h"

namespace orvane::storage {

class EmbeddingStore : public detail::StoreFamily {
public:
    using StoreFamily::StoreFamily;

    // The persona's text and image messages without a vector, newest first.
    DbResult<std::vector<IdContent>> messages_missing_embedding(std::string_view persona_id,
                                                                std::int64_t limit);
    DbResult<void> set_message_embedding(std::int64_t message_id, std::span<const float> embedding);
    // The persona's moments without a vector, newest first.
    DbResult<std::vector<IdContent>> moments_missing_embedding(std::string_view persona_id,
                                                               std::int64_t limit);
    DbResult<void> set_moment_embedding(std::int64_t moment_id, std::span<const float> embedding);
};

}  // namespace orvane::storage
