#pragma once
// The persisted format of the database: the schema script (29 tables, 17 named
// indexes), the ordered column migrations that bring databases written by
// earlier versions to the same shape, and the indexes of the hot readers that
// the last migration steps add.
//
// Everything here runs on a connection whose lock the caller holds.

#include <string>
#include <string_view>

#include "storage/sql.h"

namespace orvane::storage {

// The schema script: only CREATE ... IF NOT EXISTS statements, so it never
// changes an existing table.
const std::string& schema_script();

DbResult<bool> table_exists(sql::Connection& connection, std::string_view table);
DbResult<bool> column_exists(sql::Connection& connection, std::string_view table, std::string_view column);

// Executes one step. "duplicate column name" counts as done; any other failure
// is logged and never stops the caller.
void run_migration_step(sql::Connection& connection, std::string_view statement);

// Every migration step in order. Fails only when looking up a table or a
// column fails, or when the rebuild of an old `impressions` table fails (that
// rebuild runs in one transaction, so the old table is then left intact).
DbResult<void> run_migrations(sql::Connection& connection);

}  // namespace orvane::storage
