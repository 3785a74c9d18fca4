#include "storage/store_embeddings.h"
#include "storage/vector_blob.h"
#include "util/result.h"

namespace orvane::storage {

DbResult<std::vector<IdContent>> EmbeddingStore::messages_missing_embedding(std::string_view persona_id,
                                                                            std::int64_t limit) {
    std::lock_guard lock(mutex_);
    return sql::query_rows(connection_,
                           "SELECT m.id, m.content FROM messages m JOIN sessions s ON s.id = m.session_id "
                           "WHERE s.persona_id = ?1 AND m.embedding IS NULL AND m.kind IN ('text', 'image') "
                           "ORDER BY m.created_at DESC LIMIT ?2",
                           id_content_from_row, persona_id, limit);
}

DbResult<void> EmbeddingStore::set_message_embedding(std::int64_t message_id,
                                                     std::span<const float> embedding) {
    std::lock_guard lock(mutex_);
    ORVANE_TRY(changed, sql::execute(connection_, "UPDATE messages SET embedding = ?1 WHERE id = ?2",
                                     f32s_to_blob(embedding), message_id));
    return {};
}

DbResult<std::vector<IdContent>> EmbeddingStore::moments_missing_embedding(std::string_view persona_id,
                                                                           std::int64_t limit) {
    std::lock_guard lock(mutex_);
    return sql::query_rows(connection_,
                           "SELECT id, content FROM moments WHERE persona_id = ?1 AND embedding IS NULL "
                           "ORDER BY created_at DESC LIMIT ?2",
                           id_content_from_row, persona_id, limit);
}

DbResult<void> EmbeddingStore::set_moment_embedding(std::int64_t moment_id,
                                                    std::span<const float> embedding) {
    std::lock_guard lock(mutex_);
    ORVANE_TRY(changed, sql::execute(connection_, "UPDATE moments SET embedding = ?1 WHERE id = ?2",
                                     f32s_to_blob(embedding), moment_id));
    return {};
}

EmbeddingStore Store::embeddings() {
    return EmbeddingStore(*this);
}

}  // namespace orvane::storage
