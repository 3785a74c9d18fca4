#pragma once
// Meta, the key-value table of texts: a record family of the Store, whose
// connection, lock and threading rule are in storage/store.h.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/db_error.h"
#include "storage/sql.h"
#include "storage/store.h"
#include "storage/store_family.h"

namespace orvane::storage {

class MetaStore : public detail::StoreFamily {
public:
    using StoreFamily::StoreFamily;

    // The value; none when the key is absent and when the read fails for any
    // reason (callers fall back to their defaults).
    std::optional<std::string> get_meta(std::string_view key);
    // Inserts the key or replaces its value.
    util::Result<void, DbError> set_meta(std::string_view key, std::string_view value);
    // Removes the key; an absent key is no failure.
    util::Result<void, DbError> delete_meta(std::string_view key);
    // The pairs whose key begins with exactly `prefix`, by key ascending.
    util::Result<std::vector<std::pair<std::string, std::string>>, DbError> scan_meta_prefix(
        std::string_view prefix);
};

// Whether `key` is in meta, on a connection whose lock the caller holds and
// inside the caller's transaction; takes no lock of its own.
DbResult<bool> meta_key_exists(sql::Connection& connection, std::string_view key);
// The whole number stored under `key`, 0 when the key is absent or holds
// anything else; for the start-up passes that remember the highest message id
// they have covered. Same locking contract as meta_key_exists.
DbResult<std::int64_t> meta_id_marker(sql::Connection& connection, std::string_view key);
DbResult<void> set_meta_id_marker(sql::Connection& connection, std::string_view key, std::int64_t id);
// Reads (key, value) from a row of the prefix scan.
DbResult<std::pair<std::string, std::string>> meta_pair_from_row(const sql::Statement& row);

}  // namespace orvane::storage
