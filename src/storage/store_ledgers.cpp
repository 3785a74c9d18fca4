#include "storage/store_ledgers.h"
#include "storage/store_support.h"

namespace orvane::storage {

DbResult<void> LedgerStore::add_activity_run(std::string_view persona_id, std::string_view desktop_class,
                                             std::int64_t started_at, std::int64_t ended_at) {
    std::lock_guard lock(mutex_);
    return detail::as_void(sql::execute(
        connection_,
        "INSERT INTO ta_activity_runs (persona_id, class, started_at, ended_at) VALUES (?1, ?2, ?3, ?4)",
        persona_id, desktop_class, started_at, ended_at));
}

DbResult<std::int64_t> LedgerStore::delete_activity_runs_before(std::int64_t cutoff) {
    std::lock_guard lock(mutex_);
    ORVANE_TRY(deleted,
               sql::execute(connection_, "DELETE FROM ta_activity_runs WHERE ended_at < ?1", cutoff));
    return *deleted;
}

DbResult<std::int64_t> LedgerStore::delete_expression_baseline_before(std::int64_t cutoff) {
    std::lock_guard lock(mutex_);
    ORVANE_TRY(deleted, sql::execute(connection_, "DELETE FROM expression_baseline WHERE ts < ?1", cutoff));
    return *deleted;
}

LedgerStore Store::ledgers() {
    return LedgerStore(*this);
}

}  // namespace orvane::storage
