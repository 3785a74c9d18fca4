#pragma once
// Helpers of the record-family tests.

#include <sqlite3.h>

#include <string>

#include "storage/store.h"
#include "storage_test_util.h"

namespace orvane::storage::testing {

// Runs a batch of raw SQL on the Store's connection; fails the test on error.
inline void exec(Store& store, const std::string& batch) {
    store.with_connection([&](sql::Connection& c) { run_sql(c, batch); });
}

// Whether the Store's connection is inside a transaction.
inline bool in_transaction(Store& store) {
    return store.with_connection([](sql::Connection& c) { return sqlite3_get_autocommit(c.get()) == 0; });
}

}  // namespace orvane::storage::testing
