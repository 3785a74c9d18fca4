#include "storage/store_memory_search.h"
#include "util/result.h"

namespace orvane::storage {

DbResult<std::vector<MemoryVectorHit>> MemorySearchStore::message_vector_candidates(
    std::string_view persona_id, std::int64_t since, std::optional<std::string_view> role,
    std::int64_t limit) {
    std::lock_guard lock(mutex_);
    return sql::query_rows(connection_,
                           "SELECT m.id, m.created_at, m.role, m.channel, m.content, m.embedding "
                           "FROM messages m JOIN sessions s ON s.id = m.session_id "
                           "WHERE s.persona_id = ?1 AND m.embedding IS NOT NULL AND m.created_at >= ?2 "
                           "AND (?3 IS NULL OR m.role = ?3) "
                           "ORDER BY m.created_at DESC, m.id DESC LIMIT ?4",
                           memory_vector_hit_from_row, persona_id, since, role, limit);
}

DbResult<std::vector<MemoryHit>> MemorySearchStore::search_messages_like(std::string_view persona_id,
                                                                         std::int64_t since,
                                                                         std::string_view pattern,
                                                                         std::optional<std::string_view> role,
                                                                         std::int64_t limit) {
    std::lock_guard lock(mutex_);
    return sql::query_rows(connection_,
                           "SELECT m.id, m.created_at, m.role, m.channel, m.content "
                           "FROM messages m JOIN sessions s ON s.id = m.session_id "
                           "WHERE s.persona_id = ?1 AND m.created_at >= ?2 AND m.content LIKE ?3 "
                           "AND (?4 IS NULL OR m.role = ?4) "
                           "ORDER BY m.created_at DESC, m.id DESC LIMIT ?5",
                           memory_hit_from_row, persona_id, since, pattern, role, limit);
}

DbResult<std::optional<std::string>> MemorySearchStore::latest_chat_image(std::string_view persona_id) {
    std::lock_guard lock(mutex_);
    return sql::query_optional(connection_,
                               "SELECT m.image FROM messages m JOIN sessions s ON m.session_id = s.id "
                               "WHERE s.persona_id = ?1 AND m.image != '' "
                               "ORDER BY m.created_at DESC, m.id DESC LIMIT 1",
                               string_from_row, persona_id);
}

MemorySearchStore Store::memory_search() {
    return MemorySearchStore(*this);
}

}  // namespace orvane::storage
