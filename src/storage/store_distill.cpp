#include <fmt/format.h>

#include "storage/store_distill.h"
#include "storage/store_support.h"
#include "util/result.h"

namespace orvane::storage {

namespace {

DbResult<void> apply_profile_write(sql::Connection& c, const ProfileWrite& write, std::int64_t now) {
    using Kind = ProfileWrite::Kind;
    switch (write.kind) {
        case Kind::Reinforce:
            return detail::as_void(
                sql::execute(c,
                             "UPDATE user_profile SET content = ?2, topic_key = CASE WHEN ?3 != '' "
                             "THEN ?3 ELSE topic_key END, "
                             "strength = MIN(1.0, strength + 0.2), mentions = mentions + 1, "
                             "tier = CASE WHEN ?4 = 3 THEN 3 WHEN tier = 1 AND mentions + 1 >= 3 "
                             "THEN 2 ELSE tier END, "
                             "core = CASE WHEN ?4 = 3 THEN 1 ELSE core END, last_reinforced = ?5 "
                             "WHERE id = ?1",
                             write.id, write.content, write.topic_key, write.level, now));
        case Kind::Episode:
            return detail::as_void(
                sql::execute(c,
                             "UPDATE user_profile SET content = ?2, topic_key = CASE WHEN ?3 != '' "
                             "THEN ?3 ELSE topic_key END, "
                             "strength = MIN(1.0, strength + 0.2), mentions = mentions + 1, tier = "
                             "?4, "
                             "core = CASE WHEN ?4 = 3 THEN 1 ELSE core END, last_reinforced = ?5 "
                             "WHERE id = ?1",
                             write.id, write.content, write.topic_key, write.level, now));
        case Kind::Insert:
            return detail::as_void(
                sql::execute(c,
                             "INSERT INTO user_profile (persona_id, owner, category, content, "
                             "topic_key, strength, mentions, "
                             "core, tier, created_at, last_reinforced, valence) VALUES (?1, ?2, ?3, "
                             "?4, ?5, 0.3, 1, ?6, ?7, ?8, "
                             "?8, ?9)",
                             write.persona_id, write.owner, write.category, write.content, write.topic_key,
                             static_cast<std::int64_t>(write.level == 3 ? 1 : 0), write.level, now,
                             static_cast<double>(write.valence)));
        case Kind::Delete:
            return detail::as_void(sql::execute(c, "DELETE FROM user_profile WHERE id = ?1", write.id));
    }
    return {};
}

}  // namespace

DbResult<std::vector<StoredMessage>> DistillStore::messages_after_id(std::string_view persona_id,
                                                                     std::int64_t after_id,
                                                                     std::size_t limit) {
    std::lock_guard lock(mutex_);
    return sql::query_rows(connection_,
                           fmt::format("SELECT {} FROM messages m JOIN sessions s ON s.id = m.session_id "
                                       "WHERE s.persona_id = ?1 AND m.id > ?2 ORDER BY m.id ASC LIMIT ?3",
                                       kMessageColumns),
                           message_from_row, persona_id, after_id, detail::limit_param(limit));
}

DbResult<std::vector<StoredMessage>> DistillStore::messages_before_id(std::string_view persona_id,
                                                                      std::int64_t before_id,
                                                                      std::size_t limit) {
    std::lock_guard lock(mutex_);
    ORVANE_TRY(rows, sql::query_rows(connection_,
                                     fmt::format("SELECT {} FROM messages m JOIN "
                                                 "sessions s ON s.id = m.session_id "
                                                 "WHERE s.persona_id = ?1 AND m.id < "
                                                 "?2 ORDER BY m.id DESC LIMIT ?3",
                                                 kMessageColumns),
                                     message_from_row, persona_id, before_id, detail::limit_param(limit)));
    return std::vector<StoredMessage>(rows->rbegin(), rows->rend());
}

DbResult<std::vector<Moment>> DistillStore::user_moments_after(std::int64_t after_id, std::size_t limit) {
    std::lock_guard lock(mutex_);
    return sql::query_rows(connection_,
                           fmt::format("SELECT {} FROM moments WHERE persona_id = 'user' AND id > "
                                       "?1 ORDER BY id ASC LIMIT ?2",
                                       kMomentColumns),
                           moment_from_row, after_id, detail::limit_param(limit));
}

DbResult<void> DistillStore::apply_profile_writes(std::span<const ProfileWrite> writes, std::int64_t now) {
    std::lock_guard lock(mutex_);
    note_profile_write();
    ORVANE_TRY(transaction, sql::Transaction::begin(connection_, sql::Transaction::Mode::Deferred));
    for (const ProfileWrite& write : writes) {
        ORVANE_TRY(applied, apply_profile_write(connection_, write, now));
        (void)applied;
    }
    return transaction->commit();
}

DbResult<void> DistillStore::delete_user_profile_items(std::span<const std::int64_t> ids) {
    std::lock_guard lock(mutex_);
    note_profile_write();
    ORVANE_TRY(transaction, sql::Transaction::begin(connection_, sql::Transaction::Mode::Deferred));
    for (std::int64_t id : ids) {
        ORVANE_TRY(deleted, sql::execute(connection_, "DELETE FROM user_profile WHERE id = ?1", id));
        (void)deleted;
    }
    return transaction->commit();
}

DbResult<int> DistillStore::set_user_event_status(std::string_view persona_id, std::int64_t id,
                                                  std::string_view status, std::int64_t now) {
    std::lock_guard lock(mutex_);
    if (status == "asked") {
        return sql::execute(connection_,
                            "UPDATE user_events SET status = 'asked', asked_at = "
                            "?3, updated_at = ?3 "
                            "WHERE id = ?1 AND persona_id = ?2",
                            id, persona_id, now);
    }
    return sql::execute(connection_,
                        "UPDATE user_events SET status = ?3, updated_at = ?4 "
                        "WHERE id = ?1 AND persona_id = ?2",
                        id, persona_id, status, now);
}

DbResult<std::int64_t> DistillStore::insert_user_event(std::string_view persona_id, std::string_view content,
                                                       std::optional<std::int64_t> event_at,
                                                       std::string_view importance, std::int64_t now) {
    std::lock_guard lock(mutex_);
    return detail::inserted_id(
        connection_, sql::execute(connection_,
                                  "INSERT INTO user_events (persona_id, content, event_at, importance, "
                                  "status, "
                                  "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 'open', ?5, ?5)",
                                  persona_id, content, event_at, importance, now));
}

DbResult<std::optional<ScenarioAnchor>> DistillStore::get_scenario_anchor(std::int64_t id) {
    std::lock_guard lock(mutex_);
    return sql::query_optional(
        connection_, fmt::format("SELECT {} FROM scenario_anchors WHERE id = ?1", ANCHOR_COLS),
        [](const sql::Statement& row) -> DbResult<ScenarioAnchor> { return scenario_anchor_from_row(row); },
        id);
}

DbResult<bool> DistillStore::reinforce_scenario_anchor(std::int64_t id, std::int64_t now) {
    std::lock_guard lock(mutex_);
    ORVANE_TRY(changed, sql::execute(connection_,
                                     "UPDATE scenario_anchors SET mentions = "
                                     "mentions + 1, updated_at = ?2 "
                                     "WHERE id = ?1 AND status = 'active'",
                                     id, now));
    return *changed > 0;
}

DbResult<bool> DistillStore::confirm_scenario_anchor(std::int64_t id, std::string_view confidence,
                                                     std::int64_t now) {
    std::lock_guard lock(mutex_);
    ORVANE_TRY(changed, sql::execute(connection_,
                                     "UPDATE scenario_anchors SET confidence = "
                                     "?2, verified = 1, updated_at = ?3 "
                                     "WHERE id = ?1 AND status = 'active'",
                                     id, confidence, now));
    return *changed > 0;
}

DbResult<bool> DistillStore::renew_or_add_circle_memory(std::string_view persona_id, std::string_view content,
                                                        std::string_view importance, std::int64_t now) {
    std::lock_guard lock(mutex_);
    ORVANE_TRY(renewed, sql::execute(connection_,
                                     "UPDATE circle_memories SET last_reinforced = ?4, importance = ?3 "
                                     "WHERE source = 'distill' AND persona_id = ?1 AND content = ?2",
                                     persona_id, content, importance, now));
    if (*renewed > 0) {
        return true;
    }
    ORVANE_TRY(added, sql::execute(connection_,
                                   "INSERT INTO circle_memories (source, persona_id, content, "
                                   "importance, "
                                   "created_at, last_reinforced) VALUES ('distill', ?1, ?2, ?3, ?4, ?4)",
                                   persona_id, content, importance, now));
    (void)added;
    return false;
}

DbResult<std::optional<std::string>> DistillStore::session_persona_id(std::int64_t session_id) {
    std::lock_guard lock(mutex_);
    return sql::query_optional(
        connection_, "SELECT persona_id FROM sessions WHERE id = ?1",
        [](const sql::Statement& row) { return row.get_text(0); }, session_id);
}

DbResult<bool> DistillStore::insert_summary_once(std::int64_t session_id, std::string_view content,
                                                 std::int64_t now) {
    std::lock_guard lock(mutex_);
    ORVANE_TRY(inserted, sql::execute(connection_,
                                      "INSERT INTO summaries (session_id, content, created_at) SELECT ?1, "
                                      "?2, ?3 "
                                      "WHERE NOT EXISTS (SELECT 1 FROM summaries WHERE session_id = ?1)",
                                      session_id, content, now));
    return *inserted > 0;
}

DistillStore Store::distill() {
    return DistillStore(*this);
}

}  // namespace orvane::storage
