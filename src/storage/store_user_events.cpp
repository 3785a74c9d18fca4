#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "storage/store_support.h"
#include "storage/store_user_events.h"
#include "util/result.h"
#include "util/textutil.h"

namespace orvane::storage {

DbResult<UserEvent> user_event_from_row(const sql::Statement& row) {
    ORVANE_TRY(id, row.get_int64(0));
    ORVANE_TRY(persona_id, row.get_text(1));
    ORVANE_TRY(content, row.get_text(2));
    ORVANE_TRY(event_at, row.get_optional_int64(3));
    ORVANE_TRY(importance, row.get_text(4));
    ORVANE_TRY(status, row.get_text(5));
    ORVANE_TRY(asked_at, row.get_int64(6));
    ORVANE_TRY(last_woke_at, row.get_int64(7));
    ORVANE_TRY(created_at, row.get_int64(8));
    ORVANE_TRY(updated_at, row.get_int64(9));
    return UserEvent{*id,        std::move(*persona_id), std::move(*content),
                     *event_at,  std::move(*importance), std::move(*status),
                     *asked_at,  *last_woke_at,          *created_at,
                     *updated_at};
}

ScenarioAnchor scenario_anchor_from_row(const sql::Statement& row) {
    auto optional_int = [&row](int i) {
        return row.column_type(i) == SQLITE_INTEGER ? std::optional<std::int64_t>(row.int64_or(i, 0))
                                                    : std::nullopt;
    };
    ScenarioAnchor anchor;
    anchor.id = row.int64_or(0, 0);
    anchor.persona_id = row.text_or(1, "");
    anchor.kind = row.text_or(2, "");
    anchor.title = row.text_or(3, "");
    anchor.anchor_at = optional_int(4);
    anchor.confidence = row.text_or(5, "hypothesis");
    anchor.verified = row.int64_or(6, 0) != 0;
    anchor.status = row.text_or(7, "active");
    anchor.ended_at = optional_int(8);
    anchor.evidence = row.text_or(9, "");
    anchor.note = row.text_or(10, "");
    anchor.mentions = row.int64_or(11, 0);
    anchor.created_at = row.int64_or(12, 0);
    anchor.updated_at = row.int64_or(13, 0);
    return anchor;
}

DbResult<Setback> setback_from_row(const sql::Statement& row) {
    ORVANE_TRY(id, row.get_int64(0));
    ORVANE_TRY(persona_id, row.get_text(1));
    ORVANE_TRY(summary, row.get_text(2));
    ORVANE_TRY(started_at, row.get_int64(3));
    ORVANE_TRY(until, row.get_int64(4));
    ORVANE_TRY(created_at, row.get_int64(5));
    return Setback{*id, std::move(*persona_id), std::move(*summary), *started_at, *until, *created_at};
}

DbResult<CircleMemory> circle_memory_from_row(const sql::Statement& row) {
    ORVANE_TRY(id, row.get_int64(0));
    ORVANE_TRY(source, row.get_text(1));
    ORVANE_TRY(persona_id, row.get_text(2));
    ORVANE_TRY(content, row.get_text(3));
    ORVANE_TRY(importance, row.get_text(4));
    ORVANE_TRY(created_at, row.get_int64(5));
    ORVANE_TRY(last_reinforced, row.get_int64(6));
    return CircleMemory{
        *id,         std::move(*source), std::move(*persona_id), std::move(*content), std::move(*importance),
        *created_at, *last_reinforced};
}

namespace {

DbResult<ScenarioAnchor> read_anchor(const sql::Statement& row) {
    return scenario_anchor_from_row(row);
}

template <std::size_t N>
bool in_vocabulary(const std::array<std::string_view, N>& words, std::string_view word) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

}  // namespace

DbResult<std::vector<UserEvent>> UserEventStore::open_user_events(std::string_view persona_id) {
    std::lock_guard lock(mutex_);
    return sql::query_rows(
        connection_,
        fmt::format("SELECT {} FROM user_events WHERE persona_id = ?1 AND status IN ('open', "
                    "'asked') ORDER BY CASE status WHEN 'open' THEN 0 ELSE 1 END, "
                    "CASE importance WHEN 'high' THEN 0 ELSE 1 END, "
                    "CASE WHEN event_at IS NULL THEN 1 ELSE 0 END, "
                    "COALESCE(event_at, updated_at) ASC, id DESC",
                    kUserEventColumns),
        user_event_from_row, persona_id);
}

DbResult<std::int64_t> UserEventStore::drop_stale_user_events(std::string_view persona_id,
                                                              std::int64_t before, std::int64_t now) {
    std::lock_guard lock(mutex_);
    ORVANE_TRY(changed, sql::execute(connection_,
                                     "UPDATE user_events SET status = 'dropped', updated_at = ?3 "
                                     "WHERE persona_id = ?1 AND status IN ('open', 'asked') "
                                     "AND event_at IS NOT NULL AND event_at < ?2",
                                     persona_id, before, now));
    return static_cast<std::int64_t>(*changed);
}

DbResult<std::vector<UserEvent>> UserEventStore::due_user_events(std::string_view persona_id,
                                                                 std::int64_t from, std::int64_t to,
                                                                 std::int64_t woke_before) {
    std::lock_guard lock(mutex_);
    return sql::query_rows(
        connection_,
        fmt::format("SELECT {} FROM user_events WHERE persona_id = ?1 AND status = 'open' "
                    "AND event_at IS NOT NULL AND event_at >= ?2 AND event_at < ?3 "
                    "AND (last_woke_at = 0 OR last_woke_at <= ?4) "
                    "ORDER BY CASE importance WHEN 'high' THEN 0 ELSE 1 END, event_at ASC, id ASC",
                    kUserEventColumns),
        user_event_from_row, persona_id, from, to, woke_before);
}

DbResult<void> UserEventStore::mark_user_event_woke(std::int64_t id, std::int64_t now) {
    std::lock_guard lock(mutex_);
    return detail::as_void(sql::execute(
        connection_, "UPDATE user_events SET last_woke_at = ?2, updated_at = ?2 WHERE id = ?1", id, now));
}

DbResult<std::int64_t> UserEventStore::upsert_scenario_anchor(std::string_view persona_id,
                                                              std::string_view kind, std::string_view title,
                                                              std::optional<std::int64_t> anchor_at,
                                                              std::string_view confidence,
                                                              std::string_view evidence,
                                                              std::string_view note, std::int64_t now) {
    title = util::trim_white_space(title);
    evidence = util::trim_white_space(evidence);
    if (!in_vocabulary(kAnchorKinds, kind)) {
        return std::unexpected(DbError::invalid_query(fmt::format("unknown anchor kind \"{}\"", kind)));
    }
    if (!in_vocabulary(kAnchorConfidences, confidence)) {
        return std::unexpected(
            DbError::invalid_query(fmt::format("unknown anchor confidence \"{}\"", confidence)));
    }
    if (title.empty() || evidence.empty()) {
        return std::unexpected(DbError::invalid_query("an anchor needs a title and evidence"));
    }

    // The lock and the immediate transaction span lookup, count and write, so
    // two upserts cannot both take the last free slot.
    std::lock_guard lock(mutex_);
    ORVANE_TRY(tx, sql::Transaction::begin(connection_));
    ORVANE_TRY(existing,
               detail::query_optional_int64(
                   connection_,
                   "SELECT id FROM scenario_anchors WHERE persona_id = ?1 AND kind = ?2 AND status = "
                   "'active' ORDER BY updated_at DESC, id DESC LIMIT 1",
                   persona_id, kind));
    if (*existing) {
        ORVANE_TRY(updated,
                   sql::execute(connection_,
                                "UPDATE scenario_anchors SET title = ?2, anchor_at = ?3, confidence = ?4, "
                                "evidence = ?5, note = ?6, mentions = mentions + 1, updated_at = ?7 "
                                "WHERE id = ?1",
                                **existing, title, anchor_at, confidence, evidence, note, now));
        ORVANE_TRY(committed, tx->commit());
        return **existing;
    }
    ORVANE_TRY(active, sql::query_int64(connection_,
                                        "SELECT COUNT(*) FROM scenario_anchors WHERE persona_id = ?1 AND "
                                        "status = 'active'",
                                        persona_id));
    if (*active >= MAX_ACTIVE_ANCHORS) {
        return std::unexpected(DbError::invalid_query(
            fmt::format("already {} active anchors; end one before recording \"{}\"", *active, kind)));
    }
    ORVANE_TRY(
        inserted,
        detail::inserted_id(
            connection_, sql::execute(connection_,
                                      "INSERT INTO scenario_anchors (persona_id, kind, title, anchor_at, "
                                      "confidence, verified, status, ended_at, evidence, note, mentions, "
                                      "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 0, 'active', "
                                      "NULL, ?6, ?7, 0, ?8, ?8)",
                                      persona_id, kind, title, anchor_at, confidence, evidence, note, now)));
    ORVANE_TRY(committed, tx->commit());
    return *inserted;
}

DbResult<bool> UserEventStore::end_scenario_anchor(std::int64_t id, std::int64_t now) {
    std::lock_guard lock(mutex_);
    ORVANE_TRY(changed,
               sql::execute(connection_,
                            "UPDATE scenario_anchors SET status = 'ended', ended_at = ?2, updated_at = ?2 "
                            "WHERE id = ?1 AND status = 'active'",
                            id, now));
    return *changed > 0;
}

DbResult<std::vector<ScenarioAnchor>> UserEventStore::active_scenario_anchors(std::string_view persona_id) {
    std::lock_guard lock(mutex_);
    return sql::query_rows(
        connection_,
        fmt::format("SELECT {} FROM scenario_anchors WHERE persona_id = ?1 AND status = 'active' "
                    "ORDER BY updated_at DESC, id DESC",
                    ANCHOR_COLS),
        read_anchor, persona_id);
}

DbResult<std::optional<Setback>> UserEventStore::active_setback(std::string_view persona_id,
                                                                std::int64_t now) {
    std::lock_guard lock(mutex_);
    return sql::query_optional(
        connection_,
        fmt::format("SELECT {} FROM setback_state WHERE persona_id = ?1 AND until > ?2 "
                    "ORDER BY id DESC LIMIT 1",
                    kSetbackColumns),
        setback_from_row, persona_id, now);
}

}  // namespace orvane::storage

namespace orvane::storage {

DbResult<std::vector<CircleMemory>> UserEventStore::circle_memories(std::size_t limit) {
    std::lock_guard lock(mutex_);
    return sql::query_rows(
        connection_,
        fmt::format("SELECT {} FROM circle_memories ORDER BY CASE WHEN importance = 'high' "
                    "THEN 0 ELSE 1 END, last_reinforced DESC, id DESC LIMIT ?1",
                    kCircleMemoryColumns),
        circle_memory_from_row, detail::limit_param(limit));
}

UserEventStore Store::user_events() {
    return UserEventStore(*this);
}

}  // namespace orvane::storage
