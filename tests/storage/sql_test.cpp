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

}  // namespace
}  // namespace orvane::storage::sql
