#include <gtest/gtest.h>

#include "storage/store.h"
#include "storage/store_meta.h"
#include "storage_test_util.h"
#include "support/temp_store.h"

namespace orvane::storage {
namespace {

using namespace testing;

TEST(StoreMeta, SetGetDelete) {
    test::TempStore temp;
    Store& store = temp.store();
    EXPECT_FALSE(store.meta().get_meta("win_pos"));
    ASSERT_TRUE(store.meta().set_meta("win_pos", ""));
    EXPECT_EQ(store.meta().get_meta("win_pos"), "");
    ASSERT_TRUE(store.meta().set_meta("win_pos", "1"));
    ASSERT_TRUE(store.meta().set_meta("win_pos", "2"));
    EXPECT_EQ(store.meta().get_meta("win_pos"), "2");
    EXPECT_EQ(count_of(store, "SELECT COUNT(*) FROM meta WHERE key = 'win_pos'"), 1);
    ASSERT_TRUE(store.meta().delete_meta("win_pos"));
    ASSERT_TRUE(store.meta().delete_meta("win_pos"));
    EXPECT_FALSE(store.meta().get_meta("win_pos"));
}

TEST(StoreMeta, UnreadableValueReadsAsNone) {
    test::TempStore temp;
    temp.store().with_connection([](sql::Connection& c) {
        // meta has no declared affinity that turns a blob into text.
        ASSERT_TRUE(sql::execute(c, "INSERT INTO meta (key, value) VALUES ('b', x'00ff')"));
    });
    EXPECT_FALSE(temp.store().meta().get_meta("b"));
}

TEST(StoreMeta, PrefixScanMatchesThePrefixExactly) {
    test::TempStore temp;
    Store& store = temp.store();
    // "_" is no wildcard and case counts; "%" in a prefix is a plain character.
    for (const char* key : {"pending_reply_p2", "pending_reply_p1", "pendingXreply_p3", "PENDING_REPLY_p4",
                            "x_pending_reply_p5", "pending_repl", "pending_reply_", "a%b", "axb"}) {
        ASSERT_TRUE(store.meta().set_meta(key, key));
    }
    auto keys_of = [&](std::string_view prefix) {
        std::vector<std::string> keys;
        auto pairs = store.meta().scan_meta_prefix(prefix);
        EXPECT_TRUE(pairs);
        if (pairs) {
            for (const auto& [key, value] : *pairs) {
                EXPECT_EQ(key, value);
                keys.push_back(key);
            }
        }
        return keys;
    };
    EXPECT_EQ(keys_of("pending_reply_"),
              (std::vector<std::string>{"pending_reply_", "pending_reply_p1", "pending_reply_p2"}));
    EXPECT_EQ(keys_of("a%"), (std::vector<std::string>{"a%b"}));
    EXPECT_EQ(keys_of("pending_reply_p9"), std::vector<std::string>{});
}

TEST(StoreMeta, KeyExistsInsideTheCallersTransaction) {
    test::TempStore temp;
    temp.store().with_connection([](sql::Connection& c) {
        auto tx = sql::Transaction::begin(c);
        ASSERT_TRUE(tx);
        EXPECT_FALSE(*meta_key_exists(c, "moment_generated:1"));
        ASSERT_TRUE(sql::execute(c, "INSERT INTO meta (key, value) VALUES ('moment_generated:1', '1')"));
        EXPECT_TRUE(*meta_key_exists(c, "moment_generated:1"));
        // Dropped without commit: rolled back.
    });
    EXPECT_FALSE(temp.store().meta().get_meta("moment_generated:1"));
}

}  // namespace
}  // namespace orvane::storage
