#include "storage/store_expression.h"
#include "storage/store_support.h"
#include "util/result.h"

namespace orvane::storage {

namespace {

// The rows that read; a row of unexpected types is left out, not the query.
template <class T>
std::vector<T> readable(std::vector<std::optional<T>> rows) {
    std::vector<T> read;
    for (auto& row : rows) {
        if (row) {
            read.push_back(std::move(*row));
        }
    }
    return read;
}

}  // namespace

DbResult<void> ExpressionStore::insert_expression_baseline(std::string_view persona_id, std::int64_t ts,
                                                           std::string_view channel,
                                                           std::string_view intent) {
    std::lock_guard lock(mutex_);
    return detail::as_void(sql::execute(connection_,
                                        "INSERT INTO expression_baseline (persona_id, ts, channel, intent, "
                                        "replied_at) VALUES (?1, ?2, ?3, ?4, NULL)",
                                        persona_id, ts, channel, intent));
}

DbResult<std::optional<std::int64_t>> ExpressionStore::last_note_at(std::string_view persona_id) {
    std::lock_guard lock(mutex_);
    return detail::query_optional_int64(
        connection_,
        "SELECT MAX(m.created_at) FROM messages m JOIN sessions s ON s.id = m.session_id "
        "WHERE s.persona_id = ?1 AND m.channel = 'note'",
        persona_id);
}

DbResult<std::int64_t> ExpressionStore::count_user_wechat(std::string_view persona_id) {
    std::lock_guard lock(mutex_);
    return sql::query_int64(connection_,
                            "SELECT COUNT(*) FROM messages m JOIN sessions s ON s.id = m.session_id "
                            "WHERE s.persona_id = ?1 AND m.role = 'user' AND m.channel = 'wechat'",
                            persona_id);
}

DbResult<std::vector<ActiveHourCount>> ExpressionStore::user_active_hours(std::string_view persona_id,
                                                                          std::int64_t since) {
    std::lock_guard lock(mutex_);
    ORVANE_TRY(rows, sql::query_rows(
                         connection_,
                         "SELECT date(m.created_at, 'unixepoch', 'localtime') AS d, "
                         "CAST(STRFTIME('%H', m.created_at, 'unixepoch', 'localtime') AS INTEGER) AS h, "
                         "COUNT(*) AS n FROM messages m JOIN sessions s ON m.session_id = s.id "
                         "WHERE s.persona_id = ?1 AND m.role = 'user' AND m.created_at >= ?2 "
                         "GROUP BY d, h ORDER BY d, h",
                         [](const sql::Statement& row) -> DbResult<std::optional<ActiveHourCount>> {
                             auto day = row.get_text(0);
                             auto hour = row.get_int64(1);
                             auto count = row.get_int64(2);
                             std::optional<ActiveHourCount> out;
                             if (day && hour && count) {
                                 out.emplace(ActiveHourCount{*day, static_cast<std::int32_t>(*hour), *count});
                             }
                             return out;
                         },
                         persona_id, since));
    return readable(std::move(*rows));
}

DbResult<std::vector<TimedText>> ExpressionStore::recent_user_words(std::string_view persona_id,
                                                                    std::int64_t since, std::size_t limit) {
    std::lock_guard lock(mutex_);
    ORVANE_TRY(rows,
               sql::query_rows(
                   connection_,
                   "SELECT m.created_at, m.content FROM messages m JOIN sessions s ON m.session_id = s.id "
                   "WHERE s.persona_id = ?1 AND m.role = 'user' AND m.channel = 'wechat' "
                   "AND m.created_at >= ?2 AND LENGTH(m.content) >= 4 "
                   "ORDER BY m.created_at DESC LIMIT ?3",
                   [](const sql::Statement& row) -> DbResult<std::optional<TimedText>> {
                       auto at = row.get_int64(0);
                       auto content = row.get_text(1);
                       std::optional<TimedText> out;
                       if (at && content) {
                           out.emplace(TimedText{*at, *content});
                       }
                       return out;
                   },
                   persona_id, since, detail::limit_param(limit)));
    return readable(std::move(*rows));
}

ExpressionStore Store::expression() {
    return ExpressionStore(*this);
}

}  // namespace orvane::storage
