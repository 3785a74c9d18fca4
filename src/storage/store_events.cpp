#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "storage/store_events.h"
#include "storage/store_support.h"
#include "util/clock.h"
#include "util/result.h"

namespace orvane::storage {

DbResult<EventRecord> event_from_row(const sql::Statement& row) {
    ORVANE_TRY(id, row.get_int64(0));
    ORVANE_TRY(persona_id, row.get_text(1));
    ORVANE_TRY(kind, row.get_text(2));
    ORVANE_TRY(content, row.get_text(3));
    ORVANE_TRY(meta_json, row.get_text(4));
    ORVANE_TRY(ref_id, row.get_optional_int64(5));
    ORVANE_TRY(delta_mood, row.get_int64(6));
    if (*delta_mood < std::numeric_limits<std::int16_t>::min() ||
        *delta_mood > std::numeric_limits<std::int16_t>::max()) {
        return std::unexpected(
            DbError{DbError::Kind::Sqlite, SQLITE_MISMATCH,
                    fmt::format("column 6 (delta_mood): {} is out of range for i16", *delta_mood)});
    }
    ORVANE_TRY(created_at, row.get_int64(7));
    return EventRecord{*id,
                       std::move(*persona_id),
                       std::move(*kind),
                       std::move(*content),
                       std::move(*meta_json),
                       *ref_id,
                       static_cast<std::int16_t>(*delta_mood),
                       *created_at};
}

DbResult<BaselineRow> baseline_from_row(const sql::Statement& row) {
    ORVANE_TRY(ts, row.get_int64(0));
    ORVANE_TRY(channel, row.get_text(1));
    ORVANE_TRY(intent, row.get_text(2));
    ORVANE_TRY(replied_at, row.get_optional_int64(3));
    return BaselineRow{*ts, std::move(*channel), std::move(*intent), *replied_at};
}

DbResult<std::int64_t> insert_event(sql::Connection& connection, std::string_view persona_id,
                                    std::string_view kind, std::string_view content,
                                    std::optional<std::int64_t> ref_id, std::int16_t delta_mood,
                                    std::int64_t created_at) {
    return detail::inserted_id(
        connection,
        sql::execute(connection,
                     "INSERT INTO events (persona_id, kind, content, meta_json, ref_id, delta_mood, "
                     "created_at) VALUES (?1, ?2, ?3, '', ?4, ?5, ?6)",
                     persona_id, kind, content, ref_id, static_cast<std::int64_t>(delta_mood), created_at));
}

DbResult<std::int64_t> EventStore::add_event(std::string_view persona_id, std::string_view kind,
                                             std::string_view content, std::optional<std::int64_t> ref_id,
                                             std::int16_t delta_mood) {
    std::lock_guard lock(mutex_);
    return insert_event(connection_, persona_id, kind, content, ref_id, delta_mood, util::now_secs());
}

DbResult<std::vector<EventRecord>> EventStore::recent_events(std::string_view persona_id, std::size_t limit) {
    std::lock_guard lock(mutex_);
    return sql::query_rows(connection_,
                           "SELECT id, persona_id, kind, content, meta_json, ref_id, delta_mood, created_at "
                           "FROM events WHERE persona_id = ?1 ORDER BY id DESC LIMIT ?2",
                           event_from_row, persona_id, detail::limit_param(limit));
}

EventStore Store::events() {
    return EventStore(*this);
}

}  // namespace orvane::storage
