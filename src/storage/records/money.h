#pragma once
// Records of the accounts, ledger and works tables. Money is integer cents.

#include <cstdint>
#include <optional>
#include <string>

#include "storage/db_error.h"
#include "storage/sql.h"

namespace orvane::storage {

// One ledger row; direction "in" adds amount_cents, any other text subtracts.
struct LedgerEntry {
    std::int64_t id = 0;
    std::string persona_id;
    std::string direction;
    std::string category;
    std::int64_t amount_cents = 0;
    std::string note;
    std::optional<std::int64_t> ref_id;
    std::int64_t balance_after = 0;
    std::int64_t created_at = 0;
};

// What a booking wrote.
struct LedgerBooking {
    std::int64_t entry_id = 0;
    std::int64_t balance_after = 0;
};

// A balance that disagrees with the ledger it should equal.
struct LedgerMismatch {
    std::int64_t balance = 0;
    std::int64_t ledger_sum = 0;
    friend bool operator==(const LedgerMismatch&, const LedgerMismatch&) = default;
};

// One works row: a commissioned piece and its final payment.
struct Work {
    std::int64_t id = 0;
    std::string persona_id;
    std::string name;
    std::string status;  // "sketching", "refining", "done", "gifted"
    std::string blocker;
    std::int64_t pending_final_cents = 0;
    std::optional<std::int64_t> final_due_at;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
};

// A works row to insert; the id and final_due_at come from the store.
struct NewWork {
    std::string persona_id;
    std::string name;
    std::string status;
    std::string blocker;
    std::int64_t pending_final_cents = 0;
    std::int64_t created_at = 0;  // also the first updated_at
};

// What taking a commission wrote.
struct CommissionBooking {
    std::int64_t work_id = 0;
    std::int64_t ledger_entry_id = 0;
    std::int64_t balance_after = 0;
};

// The column list work_from_row reads; every works query selects it.
inline constexpr std::string_view kWorkColumns =
    "id, persona_id, name, status, blocker, pending_final_cents, final_due_at, created_at, updated_at";

// Columns id, persona_id, direction, category, amount_cents, note, ref_id,
// balance_after, created_at; a NULL note fails the row.
DbResult<LedgerEntry> ledger_entry_from_row(const sql::Statement& row);
// Columns as kWorkColumns; a NULL blocker fails the row.
DbResult<Work> work_from_row(const sql::Statement& row);

}  // namespace orvane::storage
