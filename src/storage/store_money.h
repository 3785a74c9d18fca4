#pragma once
// Accounts, ledger and works: a record family of the Store, whose connection,
// lock and threading rule are in storage/store.h.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "storage/db_error.h"
#include "storage/records/money.h"
#include "storage/store.h"
#include "storage/store_family.h"

namespace orvane::storage {

class MoneyStore : public detail::StoreFamily {
public:
    using StoreFamily::StoreFamily;

    // Books one movement in one transaction: the balance changes by the amount
    // (added for direction "in", subtracted for any other text) and the ledger
    // row records the new balance; both land or neither does.
    DbResult<LedgerBooking> apply_ledger_entry(std::string_view persona_id, std::string_view direction,
                                               std::string_view category, std::int64_t amount_cents,
                                               std::string_view note, std::optional<std::int64_t> ref_id);
    // Opens the persona's account with the start amount unless it has one; the
    // opening ledger row ("in", "opening", note "手头的积蓄") lands in the same
    // transaction. True when this call created the account.
    DbResult<bool> open_account(std::string_view persona_id, std::int64_t start_cents);
    // Takes the amount out only when the balance covers it: the check and the
    // subtraction are one conditional update inside the booking transaction,
    // so two spenders at once can never take the balance below zero. None when
    // there is no account or the balance is short (nothing written).
    DbResult<std::optional<LedgerBooking>> spend_if_covered(std::string_view persona_id,
                                                            std::string_view category,
                                                            std::int64_t amount_cents, std::string_view note);
    // None without an account and when the read fails.
    std::optional<std::int64_t> get_balance(std::string_view persona_id);
    DbResult<std::vector<LedgerEntry>> recent_ledger(std::string_view persona_id, std::size_t limit);
    // Sum of the direction's amounts with from <= created_at < to.
    DbResult<std::int64_t> ledger_sum(std::string_view persona_id, std::string_view direction,
                                      std::int64_t from, std::int64_t to);
    // None when balance and ledger agree or there is no account.
    DbResult<std::optional<LedgerMismatch>> check_ledger_balance(std::string_view persona_id);
    // Inserts the work and books its deposit ("in", referring to the work) in
    // one transaction: both land or neither does.
    DbResult<CommissionBooking> insert_work_with_deposit(const NewWork& work, std::string_view category,
                                                         std::int64_t deposit_cents, std::string_view note);
    // Sets status, blocker and updated_at; a missing row is an error.
    DbResult<void> update_work_progress(std::int64_t work_id, std::string_view status,
                                        std::string_view blocker, std::int64_t updated_at);
    DbResult<std::optional<Work>> get_work(std::int64_t work_id);
    // The most recently updated work that is neither "done" nor "gifted".
    DbResult<std::optional<Work>> current_work(std::string_view persona_id);
    // The most recently updated work that is "done" or "gifted", updated at
    // or after `since`.
    DbResult<std::optional<Work>> latest_finished_work(std::string_view persona_id, std::int64_t since);
    // Done works of every persona with a final payment due at or before t.
    DbResult<std::vector<Work>> works_final_due(std::int64_t t);
    DbResult<void> set_work_final_payment(std::int64_t work_id, std::int64_t pending_final_cents,
                                          std::optional<std::int64_t> final_due_at);
    // The work's final payment in one transaction: the "in" booking of its
    // pending amount (category "commission_final", referring to the work),
    // the "economy_in" event referring to the booking (mood +2) and the
    // clearing of the work's pending amount and due time. None, nothing
    // written, when the work has no pending amount left (paid meanwhile).
    DbResult<std::optional<LedgerBooking>> settle_final_payment(const Work& work, std::string_view note);
    // Rows of the persona's ledger with that direction and category and
    // from <= created_at < to.
    DbResult<std::int64_t> count_ledger_rows(std::string_view persona_id, std::string_view direction,
                                             std::string_view category, std::int64_t from, std::int64_t to);
};

}  // namespace orvane::storage
