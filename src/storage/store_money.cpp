#include <fmt/format.h>

#include "storage/records/events.h"
#include "storage/store_money.h"
#include "storage/store_support.h"
#include "util/clock.h"
#include "util/result.h"

namespace orvane::storage {

namespace {

constexpr std::string_view kLedgerColumns =
    "id, persona_id, direction, category, amount_cents, note, ref_id, balance_after, created_at";

DbResult<std::optional<Work>> query_work(sql::Connection& connection, std::string_view where_order,
                                         const auto&... args) {
    return sql::query_optional(connection, fmt::format("SELECT {} FROM works {}", kWorkColumns, where_order),
                               work_from_row, args...);
}

DbResult<std::int64_t> insert_ledger_row(sql::Connection& connection, std::string_view persona_id,
                                         std::string_view direction, std::string_view category,
                                         std::int64_t amount_cents, std::string_view note,
                                         std::optional<std::int64_t> ref_id, std::int64_t balance_after,
                                         std::int64_t now) {
    return detail::inserted_id(
        connection,
        sql::execute(connection,
                     "INSERT INTO ledger (persona_id, direction, category, amount_cents, "
                     "note, ref_id, balance_after, created_at) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                     persona_id, direction, category, amount_cents, note, ref_id, balance_after, now));
}

}  // namespace

DbResult<LedgerEntry> ledger_entry_from_row(const sql::Statement& row) {
    ORVANE_TRY(id, row.get_int64(0));
    ORVANE_TRY(persona_id, row.get_text(1));
    ORVANE_TRY(direction, row.get_text(2));
    ORVANE_TRY(category, row.get_text(3));
    ORVANE_TRY(amount_cents, row.get_int64(4));
    ORVANE_TRY(note, row.get_text(5));
    ORVANE_TRY(ref_id, row.get_optional_int64(6));
    ORVANE_TRY(balance_after, row.get_int64(7));
    ORVANE_TRY(created_at, row.get_int64(8));
    return LedgerEntry{*id,
                       std::move(*persona_id),
                       std::move(*direction),
                       std::move(*category),
                       *amount_cents,
                       std::move(*note),
                       *ref_id,
                       *balance_after,
                       *created_at};
}

DbResult<Work> work_from_row(const sql::Statement& row) {
    ORVANE_TRY(id, row.get_int64(0));
    ORVANE_TRY(persona_id, row.get_text(1));
    ORVANE_TRY(name, row.get_text(2));
    ORVANE_TRY(status, row.get_text(3));
    ORVANE_TRY(blocker, row.get_text(4));
    ORVANE_TRY(pending_final_cents, row.get_int64(5));
    ORVANE_TRY(final_due_at, row.get_optional_int64(6));
    ORVANE_TRY(created_at, row.get_int64(7));
    ORVANE_TRY(updated_at, row.get_int64(8));
    return Work{*id,
                std::move(*persona_id),
                std::move(*name),
                std::move(*status),
                std::move(*blocker),
                *pending_final_cents,
                *final_due_at,
                *created_at,
                *updated_at};
}

namespace {

// The booking of apply_ledger_entry, inside a transaction the caller holds.
DbResult<LedgerBooking> book_ledger_entry(sql::Connection& connection, std::string_view persona_id,
                                          std::string_view direction, std::string_view category,
                                          std::int64_t amount_cents, std::string_view note,
                                          std::optional<std::int64_t> ref_id, std::int64_t now) {
    ORVANE_TRY(balance, sql::query_optional(
                            connection, "SELECT balance_cents FROM accounts WHERE persona_id = ?1",
                            [](const sql::Statement& row) { return row.get_int64(0); }, persona_id));
    if (!*balance) {
        return std::unexpected(detail::no_row_error());
    }
    std::int64_t new_balance = 0;
    bool overflow = direction == "in" ? __builtin_add_overflow(**balance, amount_cents, &new_balance)
                                      : __builtin_sub_overflow(**balance, amount_cents, &new_balance);
    if (overflow) {
        return std::unexpected(DbError::invalid_query("balance out of range"));
    }
    ORVANE_TRY(updated,
               sql::execute(connection,
                            "UPDATE accounts SET balance_cents = ?1, updated_at = ?2 WHERE persona_id = ?3",
                            new_balance, now, persona_id));
    ORVANE_TRY(entry_id, insert_ledger_row(connection, persona_id, direction, category, amount_cents, note,
                                           ref_id, new_balance, now));
    return LedgerBooking{*entry_id, new_balance};
}

}  // namespace

DbResult<LedgerBooking> MoneyStore::apply_ledger_entry(std::string_view persona_id,
                                                       std::string_view direction, std::string_view category,
                                                       std::int64_t amount_cents, std::string_view note,
                                                       std::optional<std::int64_t> ref_id) {
    std::lock_guard lock(mutex_);
    // Every early return below drops the transaction, which rolls it back:
    // balance and ledger change together or not at all.
    ORVANE_TRY(tx, sql::Transaction::begin(connection_, sql::Transaction::Mode::Deferred));
    ORVANE_TRY(booking, book_ledger_entry(connection_, persona_id, direction, category, amount_cents, note,
                                          ref_id, util::now_secs()));
    ORVANE_TRY(committed, tx->commit());
    return *booking;
}

DbResult<CommissionBooking> MoneyStore::insert_work_with_deposit(const NewWork& work,
                                                                 std::string_view category,
                                                                 std::int64_t deposit_cents,
                                                                 std::string_view note) {
    std::lock_guard lock(mutex_);
    // One transaction: a work whose deposit was not booked, or a deposit
    // without its work, is never kept.
    ORVANE_TRY(tx, sql::Transaction::begin(connection_, sql::Transaction::Mode::Immediate));
    ORVANE_TRY(work_id,
               detail::inserted_id(connection_,
                                   sql::execute(connection_,
                                                "INSERT INTO works (persona_id, name, status, blocker, "
                                                "pending_final_cents, final_due_at, created_at, updated_at) "
                                                "VALUES (?1, ?2, ?3, ?4, ?5, NULL, ?6, ?6)",
                                                work.persona_id, work.name, work.status, work.blocker,
                                                work.pending_final_cents, work.created_at)));
    ORVANE_TRY(booking, book_ledger_entry(connection_, work.persona_id, "in", category, deposit_cents, note,
                                          *work_id, util::now_secs()));
    ORVANE_TRY(committed, tx->commit());
    return CommissionBooking{*work_id, booking->entry_id, booking->balance_after};
}

DbResult<void> MoneyStore::update_work_progress(std::int64_t work_id, std::string_view status,
                                                std::string_view blocker, std::int64_t updated_at) {
    std::lock_guard lock(mutex_);
    ORVANE_TRY(
        changed,
        sql::execute(connection_, "UPDATE works SET status = ?2, blocker = ?3, updated_at = ?4 WHERE id = ?1",
                     work_id, status, blocker, updated_at));
    if (*changed == 0) {
        return std::unexpected(detail::no_row_error());
    }
    return {};
}

std::optional<std::int64_t> MoneyStore::get_balance(std::string_view persona_id) {
    std::lock_guard lock(mutex_);
    auto balance = detail::query_optional_int64(
        connection_, "SELECT balance_cents FROM accounts WHERE persona_id = ?1", persona_id);
    return balance ? *balance : std::nullopt;
}

DbResult<bool> MoneyStore::open_account(std::string_view persona_id, std::int64_t start_cents) {
    std::lock_guard lock(mutex_);
    ORVANE_TRY(tx, sql::Transaction::begin(connection_, sql::Transaction::Mode::Immediate));
    const std::int64_t now = util::now_secs();
    ORVANE_TRY(inserted,
               sql::execute(connection_,
                            "INSERT OR IGNORE INTO accounts (persona_id, balance_cents, updated_at) "
                            "VALUES (?1, ?2, ?3)",
                            persona_id, start_cents, now));
    if (*inserted == 0) {
        return false;
    }
    ORVANE_TRY(entry, insert_ledger_row(connection_, persona_id, "in", "opening", start_cents, "手头的积蓄",
                                        std::nullopt, start_cents, now));
    ORVANE_TRY(committed, tx->commit());
    return true;
}

DbResult<std::optional<LedgerBooking>> MoneyStore::spend_if_covered(std::string_view persona_id,
                                                                    std::string_view category,
                                                                    std::int64_t amount_cents,
                                                                    std::string_view note) {
    if (amount_cents < 0) {
        return std::unexpected(DbError::invalid_query("negative spending"));
    }
    std::lock_guard lock(mutex_);
    ORVANE_TRY(tx, sql::Transaction::begin(connection_, sql::Transaction::Mode::Immediate));
    const std::int64_t now = util::now_secs();
    ORVANE_TRY(updated,
               sql::execute(connection_,
                            "UPDATE accounts SET balance_cents = balance_cents - ?1, updated_at = ?2 "
                            "WHERE persona_id = ?3 AND balance_cents >= ?1",
                            amount_cents, now, persona_id));
    if (*updated == 0) {
        return std::nullopt;
    }
    ORVANE_TRY(balance,
               sql::query_int64(connection_, "SELECT balance_cents FROM accounts WHERE persona_id = ?1",
                                persona_id));
    ORVANE_TRY(entry, insert_ledger_row(connection_, persona_id, "out", category, amount_cents, note,
                                        std::nullopt, *balance, now));
    ORVANE_TRY(committed, tx->commit());
    return std::optional<LedgerBooking>(LedgerBooking{*entry, *balance});
}

DbResult<std::vector<LedgerEntry>> MoneyStore::recent_ledger(std::string_view persona_id, std::size_t limit) {
    std::lock_guard lock(mutex_);
    return sql::query_rows(
        connection_,
        fmt::format("SELECT {} FROM ledger WHERE persona_id = ?1 ORDER BY id DESC LIMIT ?2", kLedgerColumns),
        ledger_entry_from_row, persona_id, detail::limit_param(limit));
}

DbResult<std::int64_t> MoneyStore::ledger_sum(std::string_view persona_id, std::string_view direction,
                                              std::int64_t from, std::int64_t to) {
    std::lock_guard lock(mutex_);
    return sql::query_int64(connection_,
                            "SELECT COALESCE(SUM(amount_cents), 0) FROM ledger WHERE persona_id = ?1 "
                            "AND direction = ?2 AND created_at >= ?3 AND created_at < ?4",
                            persona_id, direction, from, to);
}

DbResult<std::optional<LedgerMismatch>> MoneyStore::check_ledger_balance(std::string_view persona_id) {
    std::lock_guard lock(mutex_);
    ORVANE_TRY(sum, sql::query_int64(connection_,
                                     "SELECT COALESCE(SUM(CASE WHEN direction = 'in' THEN amount_cents "
                                     "ELSE -amount_cents END), 0) FROM ledger WHERE persona_id = ?1",
                                     persona_id));
    auto balance = detail::query_optional_int64(
        connection_, "SELECT balance_cents FROM accounts WHERE persona_id = ?1", persona_id);
    if (!balance || !*balance || **balance == *sum) {
        return std::nullopt;
    }
    return LedgerMismatch{**balance, *sum};
}

DbResult<std::optional<Work>> MoneyStore::get_work(std::int64_t work_id) {
    std::lock_guard lock(mutex_);
    return query_work(connection_, "WHERE id = ?1", work_id);
}

DbResult<std::optional<Work>> MoneyStore::current_work(std::string_view persona_id) {
    std::lock_guard lock(mutex_);
    return query_work(
        connection_,
        "WHERE persona_id = ?1 AND status NOT IN ('done', 'gifted') ORDER BY updated_at DESC LIMIT 1",
        persona_id);
}

DbResult<std::optional<Work>> MoneyStore::latest_finished_work(std::string_view persona_id,
                                                               std::int64_t since) {
    std::lock_guard lock(mutex_);
    return query_work(connection_,
                      "WHERE persona_id = ?1 AND status IN ('done', 'gifted') AND updated_at >= ?2 "
                      "ORDER BY updated_at DESC LIMIT 1",
                      persona_id, since);
}

DbResult<std::vector<Work>> MoneyStore::works_final_due(std::int64_t t) {
    std::lock_guard lock(mutex_);
    return sql::query_rows(
        connection_,
        fmt::format("SELECT {} FROM works WHERE status = 'done' AND pending_final_cents > 0 "
                    "AND final_due_at IS NOT NULL AND final_due_at <= ?1 ORDER BY final_due_at ASC",
                    kWorkColumns),
        work_from_row, t);
}

DbResult<std::optional<LedgerBooking>> MoneyStore::settle_final_payment(const Work& work,
                                                                        std::string_view note) {
    std::lock_guard lock(mutex_);
    const std::int64_t now = util::now_secs();
    // One transaction: a booked payment whose work still shows it pending
    // would be paid again on the next day.
    ORVANE_TRY(tx, sql::Transaction::begin(connection_, sql::Transaction::Mode::Immediate));
    ORVANE_TRY(pending, detail::query_optional_int64(
                            connection_, "SELECT pending_final_cents FROM works WHERE id = ?1", work.id));
    if (!*pending || **pending <= 0) {
        return std::nullopt;
    }
    ORVANE_TRY(booking, book_ledger_entry(connection_, work.persona_id, "in", "commission_final", **pending,
                                          note, work.id, now));
    ORVANE_TRY(event,
               insert_event(connection_, work.persona_id, "economy_in", note, booking->entry_id, 2, now));
    ORVANE_TRY(cleared, sql::execute(connection_,
                                     "UPDATE works SET pending_final_cents = 0, final_due_at = NULL, "
                                     "updated_at = ?1 WHERE id = ?2",
                                     now, work.id));
    ORVANE_TRY(committed, tx->commit());
    return std::optional<LedgerBooking>(*booking);
}

DbResult<std::int64_t> MoneyStore::count_ledger_rows(std::string_view persona_id, std::string_view direction,
                                                     std::string_view category, std::int64_t from,
                                                     std::int64_t to) {
    std::lock_guard lock(mutex_);
    return sql::query_int64(connection_,
                            "SELECT COUNT(*) FROM ledger WHERE persona_id = ?1 AND direction = ?2 "
                            "AND category = ?3 AND created_at >= ?4 AND created_at < ?5",
                            persona_id, direction, category, from, to);
}

DbResult<void> MoneyStore::set_work_final_payment(std::int64_t work_id, std::int64_t pending_final_cents,
                                                  std::optional<std::int64_t> final_due_at) {
    std::lock_guard lock(mutex_);
    return detail::as_void(sql::execute(
        connection_,
        "UPDATE works SET pending_final_cents = ?2, final_due_at = ?3, updated_at = ?4 WHERE id = ?1",
        work_id, pending_final_cents, final_due_at, util::now_secs()));
}

MoneyStore Store::money() {
    return MoneyStore(*this);
}

}  // namespace orvane::storage
