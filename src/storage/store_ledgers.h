#pragma once
// The desktop and expression ledgers: a record family of the Store, whose
// connection, lock and threading rule are in storage/store.h.

#include <cstdint>
#include <string_view>

#include "storage/db_error.h"
#include "storage/store.h"
#include "storage/store_family.h"

namespace orvane::storage {

class LedgerStore : public detail::StoreFamily {
public:
    using StoreFamily::StoreFamily;

    // One finished stretch of desktop activity; `desktop_class` is its class name.
    DbResult<void> add_activity_run(std::string_view persona_id, std::string_view desktop_class,
                                    std::int64_t started_at, std::int64_t ended_at);
    // Rows of every persona ending before `cutoff`; the number deleted.
    DbResult<std::int64_t> delete_activity_runs_before(std::int64_t cutoff);
    // Expression baseline rows of every persona from before `cutoff`; the number deleted.
    DbResult<std::int64_t> delete_expression_baseline_before(std::int64_t cutoff);
};

}  // namespace orvane::storage
