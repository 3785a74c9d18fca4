#include <gtest/gtest.h>

#include "family_test_util.h"
#include "storage/records/money.h"
#include "storage/store.h"
#include "storage/store_money.h"
#include "support/temp_store.h"
#include "util/clock.h"

namespace orvane::storage {
namespace {

using namespace testing;

void open_account(Store& store, const std::string& persona, std::int64_t balance) {
    exec(store,
         fmt::format("INSERT INTO accounts (persona_id, balance_cents, updated_at) VALUES ('{}', {}, 0)",
                     persona, balance));
}

TEST(StoreLedger, BookingMovesBalanceAndLedgerTogether) {
    test::TempStore temp;
    Store& store = temp.store();
    util::ScopedNow now(1'780'000'000);
    open_account(store, "p1", 1000);

    auto out = store.money().apply_ledger_entry("p1", "out", "rent", 300, "这个月的房租", std::nullopt);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->balance_after, 700);
    EXPECT_EQ(store.money().get_balance("p1"), 700);
    auto in = store.money().apply_ledger_entry("p1", "in", "commission_deposit", 250, "定金", 9);
    ASSERT_TRUE(in);
    EXPECT_EQ(in->balance_after, 950);
    // Any direction but exactly "in" subtracts.
    EXPECT_EQ(store.money().apply_ledger_entry("p1", "IN", "misc", 50, "", std::nullopt)->balance_after, 900);

    auto entries = *store.money().recent_ledger("p1", 2);
    ASSERT_EQ(entries.size(), 2U);
    EXPECT_EQ(entries[1].id, in->entry_id);
    EXPECT_EQ(entries[1].direction, "in");
    EXPECT_EQ(entries[1].category, "commission_deposit");
    EXPECT_EQ(entries[1].amount_cents, 250);
    EXPECT_EQ(entries[1].note, "定金");
    EXPECT_EQ(entries[1].ref_id, 9);
    EXPECT_EQ(entries[1].balance_after, 950);
    EXPECT_EQ(entries[1].created_at, 1'780'000'000);
    EXPECT_EQ(store.money().recent_ledger("p1", 10)->back().balance_after, 700);
    EXPECT_EQ(count_of(store, "SELECT updated_at FROM accounts WHERE persona_id = 'p1'"), 1'780'000'000);
    EXPECT_FALSE(in_transaction(store));
}

TEST(StoreLedger, AFailedLedgerInsertChangesNothing) {
    test::TempStore temp;
    Store& store = temp.store();
    open_account(store, "p1", 1000);
    exec(store,
         "CREATE TRIGGER refuse_ledger BEFORE INSERT ON ledger BEGIN SELECT RAISE(ABORT, 'ledger refused'); "
         "END;");
    auto failed = store.money().apply_ledger_entry("p1", "out", "rent", 300, "房租", std::nullopt);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message.find("ledger refused"), std::string::npos);
    EXPECT_EQ(store.money().get_balance("p1"), 1000);
    EXPECT_EQ(count_of(store, "SELECT COUNT(*) FROM ledger"), 0);
    EXPECT_FALSE(in_transaction(store));

    // The connection is usable again at once.
    exec(store, "DROP TRIGGER refuse_ledger;");
    EXPECT_EQ(store.money().apply_ledger_entry("p1", "out", "rent", 300, "房租", std::nullopt)->balance_after,
              700);
}

TEST(StoreLedger, NoAccountFailsAndWritesNothing) {
    test::TempStore temp;
    Store& store = temp.store();
    EXPECT_FALSE(store.money().apply_ledger_entry("ghost", "in", "salary", 100, "工资到账了", std::nullopt));
    EXPECT_EQ(count_of(store, "SELECT COUNT(*) FROM ledger"), 0);
    EXPECT_EQ(store.money().get_balance("ghost"), std::nullopt);
    EXPECT_FALSE(in_transaction(store));

    open_account(store, "p1", INT64_MAX - 1);
    EXPECT_FALSE(
        store.money().apply_ledger_entry("p1", "in", "salary", 2, "", std::nullopt));  // would overflow
    EXPECT_EQ(store.money().get_balance("p1"), INT64_MAX - 1);
    EXPECT_FALSE(in_transaction(store));
}

TEST(StoreLedger, SumsAndReconciliation) {
    test::TempStore temp;
    Store& store = temp.store();
    EXPECT_EQ(*store.money().check_ledger_balance("p1"), std::nullopt);  // no account
    open_account(store, "p1", 0);
    EXPECT_EQ(*store.money().check_ledger_balance("p1"), std::nullopt);  // empty ledger, balance 0
    exec(store, "UPDATE accounts SET balance_cents = 500");
    EXPECT_EQ(*store.money().check_ledger_balance("p1"), (LedgerMismatch{500, 0}));

    exec(store, "UPDATE accounts SET balance_cents = 0");
    for (auto [direction, amount, at] : {std::tuple{"in", 1000, 100}, {"out", 300, 150}, {"in", 5, 200}}) {
        util::ScopedNow now(at);
        ASSERT_TRUE(store.money().apply_ledger_entry("p1", direction, "x", amount, "", std::nullopt));
    }
    EXPECT_EQ(*store.money().check_ledger_balance("p1"), std::nullopt);
    EXPECT_EQ(*store.money().ledger_sum("p1", "in", 100, 200), 1000);  // from counts, to does not
    EXPECT_EQ(*store.money().ledger_sum("p1", "in", 100, 201), 1005);
    EXPECT_EQ(*store.money().ledger_sum("p1", "out", 0, 1000), 300);
    EXPECT_EQ(*store.money().ledger_sum("p2", "in", 0, 1000), 0);
    exec(store, "UPDATE accounts SET balance_cents = 700");
    EXPECT_EQ(*store.money().check_ledger_balance("p1"), (LedgerMismatch{700, 705}));
}

TEST(StoreWorks, CurrentAndDueWorks) {
    test::TempStore temp;
    Store& store = temp.store();
    exec(store,
         "INSERT INTO works (id, persona_id, name, status, pending_final_cents, final_due_at, created_at, "
         "updated_at) "
         "VALUES (1, 'p1', '猫', 'sketching', 0, NULL, 1, 10),"
         " (2, 'p1', '狗', 'refining', 0, NULL, 1, 30),"
         " (3, 'p1', '海', 'done', 5000, 100, 1, 40),"
         " (4, 'p1', '山', 'gifted', 0, NULL, 1, 50),"
         " (5, 'p2', '花', 'done', 2000, 90, 1, 5),"
         " (6, 'p2', '鸟', 'done', 0, 80, 1, 5),"
         " (7, 'p2', '云', 'done', 100, NULL, 1, 5),"
         " (8, 'p2', '雨', 'done', 100, 101, 1, 5);");
    auto current = store.money().current_work("p1");
    ASSERT_TRUE(current && *current);
    EXPECT_EQ((*current)->id, 2);
    EXPECT_EQ((*current)->status, "refining");
    EXPECT_EQ(*store.money().current_work("p3"), std::nullopt);

    auto due = *store.money().works_final_due(100);
    ASSERT_EQ(due.size(), 2U);
    EXPECT_EQ(due[0].id, 5);
    EXPECT_EQ(due[0].persona_id, "p2");
    EXPECT_EQ(due[1].id, 3);
    EXPECT_EQ(due[1].final_due_at, 100);

    util::ScopedNow now(777);
    ASSERT_TRUE(store.money().set_work_final_payment(1, 3000, 500));
    auto work = *store.money().get_work(1);
    ASSERT_TRUE(work);
    EXPECT_EQ(work->pending_final_cents, 3000);
    EXPECT_EQ(work->final_due_at, 500);
    EXPECT_EQ(work->updated_at, 777);
    EXPECT_EQ(work->blocker, "");
    ASSERT_TRUE(store.money().set_work_final_payment(1, 0, std::nullopt));
    EXPECT_EQ((*store.money().get_work(1))->final_due_at, std::nullopt);
    EXPECT_EQ(*store.money().get_work(99), std::nullopt);
    ASSERT_TRUE(store.money().set_work_final_payment(99, 1, 1));
}

}  // namespace
}  // namespace orvane::storage
