// The database runs with a write-ahead log: records acknowledged before a
// crash are there at the next start, and the log is part of the database for
// the factory reset.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "storage/store.h"
#include "storage/store_messages.h"
#include "storage/store_meta.h"
#include "storage_test_util.h"
#include "support/temp_store.h"

namespace orvane::storage {
namespace {

using namespace testing;
using platform::MemoryKeyStore;

std::string text_of(Store& store, const std::string& query) {
    return store.with_connection([&](sql::Connection& c) {
        auto value = sql::query_optional(c, query, [](const sql::Statement& row) { return row.get_text(0); });
        return value && *value ? **value : std::string();
    });
}

class KilledWriter : public ::testing::Test {
protected:
    void SetUp() override {
        // The key is made here, so the forked writer and every later open share it.
        auto store = Store::open(home.db_path(), keys);
        ASSERT_TRUE(store) << store.error().display();
    }

    // A writer process that stores a message and a meta value, then dies by SIGKILL.
    void write_then_die() {
        ASSERT_TRUE(run_then_kill([this](const KillPoint& report) {
            auto store = Store::open(home.db_path(), keys);
            if (!store) {
                return;
            }
            auto session = (*store)->messages().current_session_id("p1");
            report(
                session &&
                (*store)->messages().insert_message(*session, "user", "别走", "", "wechat", "text", "", 5) &&
                (*store)->meta().set_meta("last_words", "晚安"));
        }));
        // Nothing folded the log back into the database.
        ASSERT_GT(size_of(db_sibling_path(home.db_path(), "-wal")), 0u);
    }

    test::TempHome home;
    MemoryKeyStore keys;
};

TEST(StoreJournal, OpensWithAWriteAheadLogAndFullSync) {
    test::TempStore temp;
    EXPECT_EQ(text_of(temp.store(), "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(count_of(temp.store(), "PRAGMA synchronous"), 2);
    ASSERT_TRUE(temp.store().meta().set_meta("k", "v"));
    for (const char* suffix : {"-wal", "-shm"}) {
        EXPECT_EQ(mode_of(db_sibling_path(temp.db_path(), suffix)), 0600u) << suffix;
    }
}

TEST_F(KilledWriter, AcknowledgedRecordsAreThereAtTheNextStart) {
    write_then_die();
    auto store = Store::open(home.db_path(), keys);
    ASSERT_TRUE(store) << store.error().display();
    EXPECT_EQ((*store)->meta().get_meta("last_words"), "晚安");
    EXPECT_EQ(count_of(**store, "SELECT COUNT(*) FROM messages WHERE content = '别走'"), 1);
    EXPECT_EQ(text_of(**store, "PRAGMA integrity_check"), "ok");
}

// A backup tool or the sqlite3 shell opening and closing the database while
// the program runs: its close must not find the program's connection gone (a
// lost lock), fold the log back and remove it under the writer.
TEST_F(KilledWriter, ASecondReaderLeavesTheWritersRecordsDurable) {
#ifdef __SANITIZE_ADDRESS__
    // A grandchild forked from a forked child hangs under AddressSanitizer;
    // the full build runs this test.
    GTEST_SKIP() << "not under AddressSanitizer";
#endif
    auto key = keys.read("com.orvane.app.memory.db", "memory-db");
    ASSERT_TRUE(key && *key);
    ASSERT_EQ((*key)->size(), kDbKeyLength);
    const DbKey db_key(std::span<const std::uint8_t, kDbKeyLength>((*key)->data(), kDbKeyLength));
    ASSERT_TRUE(run_then_kill([&](const KillPoint& report) {
        auto store = Store::open(home.db_path(), keys);
        if (!store) {
            return;
        }
        (*store)->wait_for_integrity_check();  // before the forks, as below
        auto session = (*store)->messages().current_session_id("p1");
        if (!session || !(*store)->messages().insert_message(*session, "assistant", "第一句", "", "wechat",
                                                             "text", "", 5)) {
            return;
        }
        for (int round = 0; round < 3; ++round) {
            pid_t reader = fork();
            if (reader == 0) {
                auto other = probe_db_key(home.db_path(), db_key.bytes(), false);
                _exit(other && sql::query_int64(*other, "SELECT count(*) FROM messages") ? 0 : 1);
            }
            int status = 1;
            if (reader < 0 || waitpid(reader, &status, 0) != reader || !WIFEXITED(status) ||
                WEXITSTATUS(status) != 0) {
                return;
            }
            if (!(*store)->messages().insert_message(*session, "assistant", fmt::format("第{}句", round + 2),
                                                     "", "wechat", "text", "", 6 + round)) {
                return;
            }
        }
        report(true);
    }));
    auto store = Store::open(home.db_path(), keys);
    ASSERT_TRUE(store) << store.error().display();
    EXPECT_EQ(count_of(**store, "SELECT COUNT(*) FROM messages WHERE role = 'assistant'"), 4);
    EXPECT_EQ(text_of(**store, "PRAGMA integrity_check"), "ok");
}

// The seal may only come from a close after which nobody else has the files
// open: a second process's clean close cannot vouch for a writer still at work.
TEST_F(KilledWriter, ACloseBesideAnotherConnectionLeavesNoSeal) {
#ifdef __SANITIZE_ADDRESS__
    // Its child, forked while the writer's background threads run, now and
    // then hangs in AddressSanitizer's allocator; the full build runs it.
    GTEST_SKIP() << "not under AddressSanitizer";
#endif
    const auto seal = db_sibling_path(home.db_path(), kIntactSealSuffix);
    auto writer = Store::open(home.db_path(), keys);
    ASSERT_TRUE(writer) << writer.error().display();
    // A child forked while another thread is inside SQLite may find that
    // thread's locks held for good: the background check ends first.
    (*writer)->wait_for_integrity_check();
    ASSERT_TRUE((*writer)->meta().set_meta("k", "v"));
    ASSERT_TRUE(run_then_kill([&](const KillPoint& report) {
        auto second = Store::open(home.db_path(), keys);
        if (!second) {
            return;
        }
        second->reset();
        report(!std::filesystem::exists(seal));
    }));
    EXPECT_FALSE(std::filesystem::exists(seal));
    writer->reset();
    EXPECT_TRUE(std::filesystem::exists(seal)) << "the last close seals";
}

TEST_F(KilledWriter, FactoryResetDestroysTheLogWithTheDatabase) {
    write_then_die();
    ASSERT_TRUE(write_factory_reset_marker(home.db_path(), "com.orvane.app"));
    ASSERT_TRUE(delete_db_key(keys, "com.orvane.app"));
    LogCapture logs;
    auto store = Store::open(home.db_path(), keys);
    ASSERT_TRUE(store) << store.error().display();
    EXPECT_TRUE(logs.contains("销毁文件=3")) << "database, -wal and -shm";
    EXPECT_FALSE((*store)->meta().get_meta("last_words"));
    EXPECT_EQ(count_of(**store, "SELECT COUNT(*) FROM messages"), 0);
}

}  // namespace
}  // namespace orvane::storage
