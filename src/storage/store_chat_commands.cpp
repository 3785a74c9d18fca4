#include "storage/store.h"
#include "storage/store_support.h"
#include "util/clock.h"
#include "util/result.h"

namespace orvane::storage {

DbResult<std::int64_t> Store::recall_message(std::int64_t message_id, std::int64_t session_id,
                                             std::string_view content) {
    std::lock_guard lock(mutex_);
    ORVANE_TRY(transaction, sql::Transaction::begin(connection_));
    ORVANE_TRY(deleted, sql::execute(connection_, "DELETE FROM messages WHERE id = ?1", message_id));
    (void)deleted;
    ORVANE_TRY(record, detail::insert_message_in(connection_, session_id, "user", content, "", "wechat",
                                                 "recall", "", util::now_secs()));
    ORVANE_TRY(committed, transaction->commit());
    (void)committed;
    return *record;
}

DbResult<void> Store::mark_oldest_expression_replied(std::string_view persona_id, std::int64_t now) {
    std::lock_guard lock(mutex_);
    return detail::as_void(
        sql::execute(connection_,
                     "UPDATE expression_baseline SET replied_at = ?2 WHERE id = (SELECT id FROM "
                     "expression_baseline WHERE persona_id = ?1 AND replied_at IS NULL ORDER "
                     "BY ts ASC LIMIT 1)",
                     persona_id, now));
}

DbResult<std::vector<std::int64_t>> Store::unsummarized_ended_sessions() {
    std::lock_guard lock(mutex_);
    return sql::query_rows(
        connection_,
        "SELECT s.id FROM sessions s WHERE s.ended_at IS NOT NULL AND NOT EXISTS (SELECT 1 "
        "FROM summaries m WHERE m.session_id = s.id) AND EXISTS (SELECT 1 FROM messages g "
        "WHERE g.session_id = s.id) ORDER BY s.id ASC",
        id_from_row);
}

}  // namespace orvane::storage
