#pragma once
// Small helpers shared by the Store's record families (internal to storage).
// Errors are passed up with ORVANE_TRY (util/result.h).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "storage/db_error.h"
#include "storage/sql.h"
#include "util/result.h"

namespace orvane::storage::detail {

// The error of a query for one row that found none.
inline DbError no_row_error() {
    return DbError{DbError::Kind::Sqlite, SQLITE_DONE, "query returned no rows"};
}

template <class T>
DbResult<void> as_void(DbResult<T> result) {
    if (!result) {
        return std::unexpected(std::move(result.error()));
    }
    return {};
}

// The id of the row an INSERT just wrote.
inline DbResult<std::int64_t> inserted_id(sql::Connection& connection, DbResult<int> result) {
    if (!result) {
        return std::unexpected(std::move(result.error()));
    }
    return connection.last_insert_rowid();
}

// A one-column query for an optional number (MIN/MAX over no rows is NULL,
// and so is a missing row).
template <class... Args>
DbResult<std::optional<std::int64_t>> query_optional_int64(sql::Connection& connection, std::string_view sql,
                                                           const Args&... args) {
    ORVANE_TRY(value, sql::query_optional(
                          connection, sql,
                          [](const sql::Statement& row) { return row.get_optional_int64(0); }, args...));
    return value->has_value() ? **value : std::nullopt;
}

}  // namespace orvane::storage::detail

namespace orvane::storage::detail {

// A list limit as an SQL parameter; SQLite reads a negative LIMIT as "none",
// so a huge count is clamped instead of wrapping.
inline std::int64_t limit_param(std::size_t limit) {
    constexpr auto kMax = static_cast<std::size_t>(INT64_MAX);
    return static_cast<std::int64_t>(limit < kMax ? limit : kMax);
}

}  // namespace orvane::storage::detail

namespace orvane::storage::detail {

// The one INSERT of a message row, for callers that hold the lock (and
// possibly a transaction); the new id.
DbResult<std::int64_t> insert_message_in(sql::Connection& connection, std::int64_t session_id,
                                         std::string_view role, std::string_view content,
                                         std::string_view image, std::string_view channel,
                                         std::string_view kind, std::string_view extra,
                                         std::int64_t created_at);

}  // namespace orvane::storage::detail
