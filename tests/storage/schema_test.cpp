#include "storage/schema.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "storage/store.h"
#include "storage/store_events.h"
#include "storage/store_messages.h"
#include "storage/store_meta.h"
#include "storage/store_moments.h"
#include "storage/store_profile.h"
#include "storage_test_util.h"
#include "support/temp_store.h"

namespace orvane::storage {
namespace {

using namespace testing;
using platform::MemoryKeyStore;

// Opens a database that an older version left, encrypted under a known key.
class OldDatabase : public ::testing::Test {
protected:
    void write(const std::string& batch) {
        ASSERT_TRUE(keys.store("com.orvane.app.memory.db", "memory-db", secret_of(key)));
        make_encrypted_db(home.db_path(), key.bytes(), batch);
    }
    std::shared_ptr<Store> open() {
        auto store = Store::open(home.db_path(), keys);
        EXPECT_TRUE(store) << store.error().display();
        return store ? *store : nullptr;
    }

    test::TempHome home;
    MemoryKeyStore keys;
    DbKey key = key_of(9);
};

TEST_F(OldDatabase, SinglePrecisionFactVectorsMoveToHalfPrecisionKeepingEveryRow) {
    // [1, 0.1, -2] and [0.5, 1] as single-precision blobs; the third cannot
    // be read as floats at all.
    write(R"sql(
CREATE TABLE fact_vectors (model TEXT NOT NULL, text TEXT NOT NULL, vector BLOB NOT NULL,
    PRIMARY KEY (model, text));
INSERT INTO fact_vectors VALUES ('m1', '猫', x'0000803FCDCCCC3D000000C0'), ('m1', '狗', x'0000003F0000803F'),
    ('m2', '猫', x'0102');
)sql");
    LogCapture logs;
    auto store = open();
    ASSERT_TRUE(store);
    EXPECT_EQ(count_of(*store, "SELECT COUNT(*) FROM fact_vectors"), 3);
    EXPECT_EQ(
        count_of(*store, "SELECT COUNT(*) FROM fact_vectors WHERE half = 1 AND length(vector) IN (6, 4)"), 2);
    EXPECT_EQ(count_of(*store, "SELECT COUNT(*) FROM fact_vectors WHERE half = 0 AND vector = x'0102'"), 1);
    auto read = store->profile().all_fact_vectors("m1");
    ASSERT_TRUE(read);
    std::map<std::string, std::vector<float>> by_text;
    read->for_each([&](std::string_view text, std::span<const float> vector) {
        by_text[std::string(text)].assign(vector.begin(), vector.end());
    });
    EXPECT_EQ(by_text["猫"], (std::vector<float>{1.0F, 0.0999755859375F, -2.0F}));
    EXPECT_EQ(by_text["狗"], (std::vector<float>{0.5F, 1.0F}));
    EXPECT_EQ(store->profile().all_fact_vectors("m2")->size(), 0U);
    EXPECT_FALSE(logs.contains("迁移步骤失败"));
}

TEST_F(OldDatabase, ImpressionsWithoutPersonaAreRebuiltKeepingEveryDistinctRow) {
    write(R"sql(
CREATE TABLE impressions (id INTEGER PRIMARY KEY AUTOINCREMENT, text TEXT NOT NULL, strength REAL NOT NULL,
    mentions INTEGER NOT NULL, created_at INTEGER NOT NULL, last_reinforced INTEGER NOT NULL);
INSERT INTO impressions (text, strength, mentions, created_at, last_reinforced) VALUES
    ('喜欢猫', 0.5, 1, 1, 1), ('喜欢猫', 0.7, 2, 2, 2), ('怕黑', 0.3, 1, 3, 3);
)sql");
    LogCapture logs;
    auto store = open();
    ASSERT_TRUE(store);
    EXPECT_EQ(count_of(*store, "SELECT COUNT(*) FROM impressions WHERE persona_id = ''"), 2);
    EXPECT_EQ(count_of(*store, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'impressions_legacy'"), 0);
    store->with_connection([](sql::Connection& c) {
        EXPECT_TRUE(*column_exists(c, "impressions", "valence"));
        // The unique key is (persona_id, text).
        EXPECT_TRUE(sql::execute(c,
                                 "INSERT INTO impressions (persona_id, text, strength, mentions, created_at, "
                                 "last_reinforced) VALUES ('p1', '怕黑', 1, 1, 1, 1)"));
        EXPECT_FALSE(
            sql::execute(c,
                         "INSERT INTO impressions (persona_id, text, strength, mentions, created_at, "
                         "last_reinforced) VALUES ('p1', '怕黑', 1, 1, 1, 1)"));
    });
    EXPECT_FALSE(logs.contains("迁移步骤失败"));
}

TEST_F(OldDatabase, FailedImpressionsRebuildLeavesTheOldTableAndALaterStartFinishesIt) {
    write(R"sql(
CREATE TABLE impressions (id INTEGER PRIMARY KEY AUTOINCREMENT, text TEXT NOT NULL, strength REAL NOT NULL,
    mentions INTEGER NOT NULL, created_at INTEGER NOT NULL, last_reinforced INTEGER NOT NULL);
INSERT INTO impressions (text, strength, mentions, created_at, last_reinforced) VALUES ('喜欢猫', 0.5, 1, 1, 1);
CREATE TABLE impressions_legacy (blocker INTEGER);
)sql");
    auto failed = Store::open(home.db_path(), keys);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, StoreOpenError::Kind::Sqlite);
    {
        auto connection = probe_db_key(home.db_path(), key.bytes(), false);
        ASSERT_TRUE(connection);
        EXPECT_EQ(*sql::query_int64(*connection, "SELECT COUNT(*) FROM impressions"), 1);
        EXPECT_FALSE(*column_exists(*connection, "impressions", "persona_id"));
        run_sql(*connection, "DROP TABLE impressions_legacy;");
    }
    auto store = open();
    ASSERT_TRUE(store);
    EXPECT_EQ(count_of(*store, "SELECT COUNT(*) FROM impressions WHERE persona_id = '' AND text = '喜欢猫'"),
              1);
}

TEST_F(OldDatabase, ColumnMigrationsAndValueRepairs) {
    write(R"sql(
CREATE TABLE sessions (id INTEGER PRIMARY KEY AUTOINCREMENT, persona_id TEXT, started_at INTEGER NOT NULL, ended_at INTEGER);
CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id INTEGER, role TEXT NOT NULL,
    content TEXT NOT NULL, created_at INTEGER NOT NULL, embedding BLOB);
CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE trips (id INTEGER PRIMARY KEY AUTOINCREMENT, persona_id TEXT NOT NULL, destination TEXT NOT NULL,
    note TEXT, start_at INTEGER NOT NULL, end_at INTEGER NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE user_profile (id INTEGER PRIMARY KEY AUTOINCREMENT, persona_id TEXT NOT NULL DEFAULT '',
    category TEXT NOT NULL DEFAULT '基本情况', content TEXT NOT NULL, strength REAL NOT NULL, mentions INTEGER NOT NULL,
    core INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, last_reinforced INTEGER NOT NULL);
CREATE TABLE async_jobs (id INTEGER PRIMARY KEY AUTOINCREMENT, job_type TEXT NOT NULL, persona_id TEXT NOT NULL DEFAULT '',
    trigger_at INTEGER NOT NULL, payload TEXT NOT NULL DEFAULT '', dedup_key TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'pending', created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL,
    last_error TEXT NOT NULL DEFAULT '');
INSERT INTO sessions (persona_id, started_at) VALUES ('p1', 1), ('p2', 1);
INSERT INTO trips (persona_id, destination, start_at, end_at, created_at) VALUES ('p1', '大理', 1, 2, 1);
INSERT INTO user_profile (content, strength, mentions, core, created_at, last_reinforced) VALUES ('核心', 1, 1, 1, 1, 1);
INSERT INTO meta VALUES ('note_read_p2', '1');
INSERT INTO async_jobs (job_type, trigger_at, created_at, updated_at) VALUES ('old', 1, 1, 1);
)sql");
    // Rows that need the columns added above go in after their migration.
    {
        auto store = open();
        ASSERT_TRUE(store);
    }
    {
        auto connection = probe_db_key(home.db_path(), key.bytes(), false);
        ASSERT_TRUE(connection);
        run_sql(*connection, R"sql(
INSERT INTO messages (session_id, role, content, created_at, channel, kind) VALUES
    (1, 'assistant', 'n1', 1, 'wechat', 'note'), (1, 'assistant', 'n2', 2, 'wechat', 'note'),
    (1, 'user', 'r', 3, 'wechat', 'notereply'), (2, 'assistant', 'n3', 4, 'wechat', 'note'),
    (1, 'user', 'hi', 5, 'wechat', 'text');
UPDATE user_profile SET owner = 'character', category = '我们的关系';
DELETE FROM meta WHERE key LIKE 'note_read_p1';
)sql");
    }
    LogCapture logs;
    auto store = open();
    ASSERT_TRUE(store);
    EXPECT_EQ(count_of(*store, "SELECT post_trip_recovery_days FROM trips"), -1);
    // Rows written before a column existed read its default.
    EXPECT_EQ(count_of(*store, "SELECT COUNT(*) FROM async_jobs WHERE job_type = 'old' AND attempts = 0"), 1);
    EXPECT_EQ(count_of(*store, "SELECT COUNT(*) FROM trips WHERE status = 'active'"), 1);
    EXPECT_EQ(count_of(*store, "SELECT COUNT(*) FROM user_profile WHERE topic_key = ''"), 1);
    EXPECT_EQ(count_of(*store, "SELECT tier FROM user_profile"), 3);
    EXPECT_EQ(count_of(*store, "SELECT COUNT(*) FROM user_profile WHERE owner = 'user'"), 1);
    EXPECT_EQ(count_of(*store, "SELECT COUNT(*) FROM messages WHERE channel = 'note'"), 4);
    EXPECT_EQ(count_of(*store, "SELECT COUNT(*) FROM messages WHERE channel = 'wechat'"), 1);
    EXPECT_EQ(store->meta().get_meta("note_read_p1"), "2");
    EXPECT_EQ(store->meta().get_meta("note_read_p2"), "1");  // an existing watermark keeps its value
    EXPECT_FALSE(logs.contains("迁移步骤失败"));
}

TEST_F(OldDatabase, ReadIndexesAreAddedOnceToADatabaseThatLacksThem) {
    write(R"sql(
CREATE TABLE sessions (id INTEGER PRIMARY KEY AUTOINCREMENT, persona_id TEXT, started_at INTEGER NOT NULL,
    ended_at INTEGER);
CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id INTEGER, role TEXT NOT NULL,
    content TEXT NOT NULL, created_at INTEGER NOT NULL, embedding BLOB);
CREATE INDEX idx_messages_created ON messages(created_at);
INSERT INTO sessions (persona_id, started_at) VALUES ('p1', 1);
INSERT INTO messages (session_id, role, content, created_at) VALUES (1, 'user', '你好', 10), (1, 'assistant', '嗨', 11);
)sql");
    const std::string kReadIndexes =
        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN "
        "('idx_messages_session', 'idx_events_persona_id', 'idx_moments_persona_created', "
        "'idx_user_profile_persona_id', 'idx_impressions_persona_id')";
    for (int start = 0; start < 2; ++start) {
        LogCapture logs;
        auto store = open();
        ASSERT_TRUE(store);
        EXPECT_EQ(count_of(*store, kReadIndexes), 5) << "start " << start;
        EXPECT_EQ(
            count_of(*store,
                     "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%'"),
            17 + 5);
        EXPECT_EQ(store->messages().session_messages(1)->size(), 2u);
        EXPECT_FALSE(logs.contains("迁移步骤失败")) << "start " << start;
    }
}

TEST(ReadIndexes, HotReadersSearchAnIndexInsteadOfScanningTheHistory) {
    test::TempStore temp;
    Store& store = temp.store();
    const std::int64_t session = *store.messages().current_session_id("p1");
    struct Case {
        const char* call;
        std::function<void()> run;
        const char* index;
    };
    const Case cases[] = {
        {"session_messages", [&] { (void)store.messages().session_messages(session); },
         "idx_messages_session"},
        {"max_message_id", [&] { (void)store.messages().max_message_id(session); }, "idx_messages_session"},
        {"last_message_at", [&] { (void)store.messages().last_message_at(session, "user"); },
         "idx_messages_session"},
        {"recent_events", [&] { (void)store.events().recent_events("p1", 40); }, "idx_events_persona_id"},
        {"list_moments of a persona", [&] { (void)store.moments().list_moments(20, std::nullopt, "p1"); },
         "idx_moments_persona_created"},
        // The reads retrieval builds its copy of the facts from, in id order without a sort.
        {"list_user_profile_valenced", [&] { (void)store.profile().list_user_profile_valenced("p1"); },
         "idx_user_profile_persona_id"},
        {"list_impressions", [&] { (void)store.profile().list_impressions("p1"); },
         "idx_impressions_persona_id"},
    };
    for (const Case& c : cases) {
        auto texts = statements_of(store, c.run);
        ASSERT_EQ(texts.size(), 1u) << c.call;
        const std::string plan = query_plan(store, texts.front());
        EXPECT_NE(plan.find(c.index), std::string::npos) << c.call << ": " << plan;
        EXPECT_EQ(plan.find("SCAN TABLE"), std::string::npos) << c.call << ": " << plan;
        EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << c.call << ": " << plan;
    }

    // The newest page walks the ids down from the top and looks each session up.
    auto page =
        statements_of(store, [&] { (void)store.messages().chat_history_page("p1", std::nullopt, 40); });
    ASSERT_EQ(page.size(), 1u);
    const std::string plan = query_plan(store, page.front());
    EXPECT_TRUE(
        plan.starts_with("SEARCH TABLE messages AS m USING INTEGER PRIMARY KEY (rowid<?); "
                         "SEARCH TABLE sessions AS s USING INTEGER PRIMARY KEY (rowid=?); SCAN SUBQUERY"))
        << plan;
}

TEST(MigrationStep, DuplicateColumnIsSilentAndOtherFailuresAreLogged) {
    test::TempStore temp;
    LogCapture logs;
    temp.store().with_connection([](sql::Connection& c) {
        run_migration_step(c, "ALTER TABLE trips ADD COLUMN status TEXT NOT NULL DEFAULT 'active'");
        run_migration_step(c, "UPDATE no_such_table SET x = 1");
    });
    auto lines = logs.matching("[storage] 迁移步骤失败（不阻断启动）: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, spdlog::level::err);
    EXPECT_EQ(lines[0].text,
              "[storage] 迁移步骤失败（不阻断启动）: UPDATE no_such_table SET x = 1 · no such table: "
              "no_such_table");
}

TEST(Schema, PendingJobsWithOneDedupKeyCannotBothBeStored) {
    test::TempStore temp;
    temp.store().with_connection([](sql::Connection& c) {
        const char* insert =
            "INSERT INTO async_jobs (job_type, trigger_at, dedup_key, status, created_at, updated_at) "
            "VALUES ('t', 1, ?1, ?2, 1, 1)";
        EXPECT_TRUE(sql::execute(c, insert, "k", "done"));
        EXPECT_TRUE(sql::execute(c, insert, "k", "pending"));
        EXPECT_FALSE(sql::execute(c, insert, "k", "pending"));
        EXPECT_TRUE(sql::execute(c, insert, "", "pending"));
        EXPECT_TRUE(sql::execute(c, insert, "", "pending"));
    });
}

}  // namespace
}  // namespace orvane::storage

namespace orvane::storage {
namespace {

// Her first notes, left before their reading was due, are still unread at the
// next start: only the old channel's notes seed a watermark.
TEST(NoteWatermark, NotesOnTheNoteChannelAreNeverMarkedReadByAnOpen) {
    test::TempHome home;
    platform::MemoryKeyStore keys;
    for (int start = 0; start < 3; ++start) {
        auto store = Store::open(home.db_path(), keys);
        ASSERT_TRUE(store) << store.error().display();
        auto session = (*store)->messages().current_session_id("p1");
        ASSERT_TRUE(session);
        ASSERT_TRUE((*store)->messages().insert_message(*session, "user", "第一张便签", "", "note", "note",
                                                        "", 100 + start));
        EXPECT_EQ((*store)->meta().get_meta("note_read_p1"), std::nullopt) << "start " << start;
    }
}

}  // namespace
}  // namespace orvane::storage
