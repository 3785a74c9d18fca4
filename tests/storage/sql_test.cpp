#include "storage/sql.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_store.h"

namespace orvane::storage::sql {
namespace {

TEST(Sql, StrictReadersRefuseOtherStorageClassesAndLenientOnesFallBack) {
    test::TempStore temp;
    temp.store().with_connection([](Connection& c) {
        auto stmt = Statement::prepare(c, "SELECT 1, 'a', NULL, x'01', 2.5");
        ASSERT_TRUE(stmt);
        ASSERT_TRUE(*stmt->step());
        EXPECT_EQ(*stmt->get_int64(0), 1);
        EXPECT_FALSE(stmt->get_text(0));
        EXPECT_FALSE(stmt->get_int64(1));
        EXPECT_EQ(stmt->get_int64(1).error().code, SQLITE_MISMATCH);
        EXPECT_FALSE(stmt->get_text(2));
        EXPECT_EQ(*stmt->get_optional_text(2), std::nullopt);
        EXPECT_FALSE(stmt->get_optional_int64(1));
        EXPECT_EQ(*stmt->get_blob(3), std::vector<std::uint8_t>{1});
        EXPECT_EQ(*stmt->get_double(0), 1.0);
        EXPECT_EQ(*stmt->get_double(4), 2.5);
        EXPECT_EQ(stmt->text_or(2, "d"), "d");
        EXPECT_EQ(stmt->int64_or(1, -1), -1);
    });
}

TEST(Sql, BindsInOrderAndReportsExtendedCodes) {
    test::TempStore temp;
    temp.store().with_connection([](Connection& c) {
        std::optional<std::int64_t> none;
        std::vector<std::uint8_t> empty;
        auto row = query_optional(
            c, "SELECT ?1, ?2, ?3 IS NULL, typeof(?4)",
            [](const Statement& r) -> DbResult<std::string> {
                return fmt::format("{}|{}|{}|{}", *r.get_int64(0), *r.get_text(1), *r.get_int64(2),
                                   *r.get_text(3));
            },
            std::int64_t{5}, std::string_view("文本"), none, empty);
        ASSERT_TRUE(row && *row);
        EXPECT_EQ(**row, "5|文本|1|blob");

        ASSERT_TRUE(execute(c, "INSERT INTO meta (key, value) VALUES ('k', 'v')"));
        auto duplicate = execute(c, "INSERT INTO meta (key, value) VALUES ('k', 'v')");
        ASSERT_FALSE(duplicate);
        EXPECT_EQ(duplicate.error().code, SQLITE_CONSTRAINT_PRIMARYKEY);
        EXPECT_EQ(duplicate.error().kind, DbError::Kind::Sqlite);
    });
}

TEST(Sql, TransactionRollsBackUnlessCommitted) {
    test::TempStore temp;
    temp.store().with_connection([](Connection& c) {
        {
            auto tx = Transaction::begin(c);
            ASSERT_TRUE(tx);
            ASSERT_TRUE(execute(c, "INSERT INTO meta (key, value) VALUES ('a', '1')"));
        }
        {
            auto tx = Transaction::begin(c);
            ASSERT_TRUE(tx);
            ASSERT_TRUE(execute(c, "INSERT INTO meta (key, value) VALUES ('b', '1')"));
            ASSERT_TRUE(tx->commit());
        }
        EXPECT_EQ(*query_int64(c, "SELECT COUNT(*) FROM meta WHERE key = 'a'"), 0);
        EXPECT_EQ(*query_int64(c, "SELECT COUNT(*) FROM meta WHERE key = 'b'"), 1);
    });
}

TEST(SqlStatementCache, ReusesOnePreparedStatementPerTextAndStaysCorrect) {
    test::TempStore temp;
    temp.store().with_connection([](Connection& c) {
        ASSERT_TRUE(c.exec("CREATE TABLE t (k INTEGER, v TEXT)"));
        const std::size_t before = c.cached_statement_count();
        for (int i = 0; i < 50; ++i) {
            ASSERT_TRUE(execute(c, "INSERT INTO t (k, v) VALUES (?1, ?2)", i, fmt::format("v{}", i)));
        }
        EXPECT_EQ(c.cached_statement_count(), before + 1);

        // A reuse starts unbound and from the first row.
        auto first = query_optional(
            c, "SELECT v FROM t WHERE k = ?1 OR ?2 IS NOT NULL ORDER BY k",
            [](const Statement& r) { return r.get_text(0); }, 7, "any");
        EXPECT_EQ(*first, "v0");
        auto unbound =
            Statement::prepare_cached(c, "SELECT v FROM t WHERE k = ?1 OR ?2 IS NOT NULL ORDER BY k");
        ASSERT_TRUE(unbound);
        ASSERT_TRUE(unbound->bind(1, 7));
        ASSERT_TRUE(*unbound->step());
        EXPECT_EQ(*unbound->get_text(0), "v7");

        // While that one is in use, the same text inside it gets its own statement.
        auto nested = query_rows(
            c, "SELECT v FROM t WHERE k = ?1 OR ?2 IS NOT NULL ORDER BY k",
            [](const Statement& r) { return r.get_text(0); }, 3, nullptr);
        ASSERT_TRUE(nested);
        EXPECT_EQ(*nested, std::vector<std::string>{"v3"});
        ASSERT_TRUE(*unbound->step() == false);

        // A cached statement follows a schema change.
        ASSERT_TRUE(c.exec("ALTER TABLE t ADD COLUMN w TEXT NOT NULL DEFAULT 'w'"));
        auto widened = query_rows(
            c, "SELECT * FROM t WHERE k = ?1",
            [](const Statement& r) { return DbResult<int>(r.column_count()); }, 1);
        ASSERT_TRUE(widened);
        EXPECT_EQ(*widened, std::vector<int>{3});
    });
}

TEST(SqlStatementCache, StaysBoundedAndAnIdleCachedStatementHoldsNoLock) {
    test::TempStore temp;
    temp.store().with_connection([](Connection& c) {
        for (std::size_t i = 0; i < Connection::kStatementCacheCapacity + 20; ++i) {
            ASSERT_EQ(*query_int64(c, fmt::format("SELECT {}", i)), static_cast<std::int64_t>(i));
        }
        EXPECT_EQ(c.cached_statement_count(), Connection::kStatementCacheCapacity);
        // A read stopped after its first row is reset when its Statement goes:
        // an idle cached statement would otherwise keep a read transaction
        // open and hold back every checkpoint.
        ASSERT_TRUE(c.exec("CREATE TABLE r (x INTEGER); INSERT INTO r VALUES (1), (2), (3);"));
        EXPECT_EQ(*query_int64(c, "SELECT x FROM r ORDER BY x"), 1);
        for (sqlite3_stmt* s = sqlite3_next_stmt(c.get(), nullptr); s != nullptr;
             s = sqlite3_next_stmt(c.get(), s)) {
            EXPECT_FALSE(sqlite3_stmt_busy(s)) << sqlite3_sql(s);
        }
    });
}

}  // namespace
}  // namespace orvane::storage::sql
