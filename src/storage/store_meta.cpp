#include "storage/store_meta.h"
#include "util/result.h"

#include <charconv>

namespace orvane::storage {

DbResult<bool> meta_key_exists(sql::Connection& connection, std::string_view key) {
    ORVANE_TRY(exists, sql::query_int64(connection, "SELECT EXISTS(SELECT 1 FROM meta WHERE key = ?1)", key));
    return *exists != 0;
}

DbResult<std::int64_t> meta_id_marker(sql::Connection& connection, std::string_view key) {
    auto value = sql::query_optional(
        connection, "SELECT value FROM meta WHERE key = ?1",
        [](const sql::Statement& row) { return row.get_text(0); }, key);
    if (!value) {
        return std::unexpected(value.error());
    }
    std::int64_t id = 0;
    if (*value) {
        const std::string& text = **value;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
        if (ec != std::errc() || end != text.data() + text.size() || id < 0) {
            id = 0;  // unreadable: the next pass covers everything again
        }
    }
    return id;
}

DbResult<void> set_meta_id_marker(sql::Connection& connection, std::string_view key, std::int64_t id) {
    auto written = sql::execute(connection, "INSERT OR REPLACE INTO meta (key, value) VALUES (?1, ?2)", key,
                                std::to_string(id));
    if (!written) {
        return std::unexpected(written.error());
    }
    return {};
}

DbResult<std::pair<std::string, std::string>> meta_pair_from_row(const sql::Statement& row) {
    ORVANE_TRY(key, row.get_text(0));
    ORVANE_TRY(value, row.get_text(1));
    return std::pair(std::move(*key), std::move(*value));
}

std::optional<std::string> MetaStore::get_meta(std::string_view key) {
    std::lock_guard lock(mutex_);
    auto value = sql::query_optional(
        connection_, "SELECT value FROM meta WHERE key = ?1",
        [](const sql::Statement& row) { return row.get_text(0); }, key);
    if (!value) {
        return std::nullopt;
    }
    return std::move(*value);
}

util::Result<void, DbError> MetaStore::set_meta(std::string_view key, std::string_view value) {
    std::lock_guard lock(mutex_);
    // meta rows carry nothing beyond key and value, so replacing the row is
    // the same as updating it (SQLite 3.15 has no upsert).
    ORVANE_TRY(written, sql::execute(connection_, "INSERT OR REPLACE INTO meta (key, value) VALUES (?1, ?2)",
                                     key, value));
    return {};
}

util::Result<void, DbError> MetaStore::delete_meta(std::string_view key) {
    std::lock_guard lock(mutex_);
    ORVANE_TRY(deleted, sql::execute(connection_, "DELETE FROM meta WHERE key = ?1", key));
    return {};
}

util::Result<std::vector<std::pair<std::string, std::string>>, DbError> MetaStore::scan_meta_prefix(
    std::string_view prefix) {
    std::lock_guard lock(mutex_);
    // Compared byte for byte: under LIKE, "_" would match any character and
    // ASCII letters would match either case.
    return sql::query_rows(
        connection_, "SELECT key, value FROM meta WHERE substr(key, 1, length(?1)) = ?1 ORDER BY key ASC",
        meta_pair_from_row, prefix);
}

MetaStore Store::meta() {
    return MetaStore(*this);
}

}  // namespace orvane::storage
