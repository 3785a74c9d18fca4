
#include <array>

#include <fmt/format.h>

#include "storage/records/messages.h"
#include "storage/store_chat_commands.h"
#include "storage/store_support.h"
#include "util/clock.h"
#include "util/result.h"

namespace orvane::storage {

DbResult<std::int64_t> ChatCommandStore::recall_message(std::int64_t message_id, std::int64_t session_id,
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

DbResult<void> ChatCommandStore::mark_oldest_expression_replied(std::string_view persona_id,
                                                                std::int64_t now) {
    std::lock_guard lock(mutex_);
    return detail::as_void(
        sql::execute(connection_,
                     "UPDATE expression_baseline SET replied_at = ?2 WHERE id = (SELECT id FROM "
                     "expression_baseline WHERE persona_id = ?1 AND replied_at IS NULL ORDER "
                     "BY ts ASC LIMIT 1)",
                     persona_id, now));
}

DbResult<std::vector<std::int64_t>> ChatCommandStore::unsummarized_ended_sessions() {
    std::lock_guard lock(mutex_);
    return sql::query_rows(
        connection_,
        "SELECT s.id FROM sessions s WHERE s.ended_at IS NOT NULL AND NOT EXISTS (SELECT 1 "
        "FROM summaries m WHERE m.session_id = s.id) AND EXISTS (SELECT 1 FROM messages g "
        "WHERE g.session_id = s.id) ORDER BY s.id ASC",
        id_from_row);
}

}  // namespace orvane::storage

namespace orvane::storage {

namespace {

constexpr std::array<std::string_view, 30> kRecordTables = {
    "moment_likes",
    "moment_comments",
    "moments",
    "messages",
    "summaries",
    "sessions",
    "impressions",
    "conversation_blocks",
    "user_profile",
    "promises",
    "schedule_days",
    "trips",
    "meta",
    "events",
    "user_events",
    "works",
    "goals",
    "goal_checkins",
    "ledger",
    "accounts",
    "conditions",
    "async_jobs",
    "circle_memories",
    "face_gallery",
    "assets",
    "scenario_anchors",
    "setback_state",
    "ta_activity_runs",
    "expression_baseline",
    "fact_vectors",
};

}  // namespace

DbResult<std::vector<ChatCommandStore::BaselineRow>> ChatCommandStore::expression_baseline_since(
    std::string_view persona_id, std::int64_t since) {
    std::lock_guard lock(mutex_);
    return sql::query_rows(
        connection_,
        "SELECT ts, channel, intent, replied_at FROM expression_baseline WHERE persona_id = ?1 AND ts >= ?2 "
        "ORDER BY ts ASC",
        [](const sql::Statement& row) -> DbResult<BaselineRow> {
            BaselineRow read;
            ORVANE_TRY(ts, row.get_int64(0));
            ORVANE_TRY(channel, row.get_text(1));
            ORVANE_TRY(intent, row.get_text(2));
            ORVANE_TRY(replied, row.get_optional_int64(3));
            read.ts = *ts;
            read.channel = std::move(*channel);
            read.intent = std::move(*intent);
            read.replied_at = *replied;
            return read;
        },
        persona_id, since);
}

std::span<const std::string_view> Store::record_tables() {
    return kRecordTables;
}

DbResult<std::int64_t> Store::delete_all_records() {
    std::lock_guard lock(mutex_);
    note_profile_write();
    ORVANE_TRY(transaction, sql::Transaction::begin(connection_));
    std::int64_t total = 0;
    for (std::string_view table : kRecordTables) {
        // The names are the fixed list above, never outside input.
        ORVANE_TRY(deleted, sql::execute(connection_, fmt::format("DELETE FROM {}", table)));
        total += *deleted;
    }
    ORVANE_TRY(committed, transaction->commit());
    (void)committed;
    return total;
}

ChatCommandStore Store::chat_commands() {
    return ChatCommandStore(*this);
}

}  // namespace orvane::storage
