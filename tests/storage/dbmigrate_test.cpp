#include "storage/dbmigrate.h"

#include <gtest/gtest.h>

#include "storage/store.h"
#include "storage/store_meta.h"
#include "storage_test_util.h"
#include "support/temp_store.h"

namespace orvane::storage {
namespace {

using namespace testing;
using platform::MemoryKeyStore;
namespace fs = std::filesystem;

// An older version's plaintext database with a few messages and notes.
const std::string kOldDatabase = R"sql(
CREATE TABLE sessions (id INTEGER PRIMARY KEY AUTOINCREMENT, persona_id TEXT, started_at INTEGER NOT NULL, ended_at INTEGER);
CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id INTEGER, role TEXT NOT NULL,
    content TEXT NOT NULL, created_at INTEGER NOT NULL, embedding BLOB);
CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE "odd""name" (x INTEGER);
INSERT INTO sessions (persona_id, started_at) VALUES ('p1', 1);
INSERT INTO messages (session_id, role, content, created_at) VALUES (1, 'user', '你好', 10), (1, 'assistant', '嗨', 11),
    (1, 'user', '在吗', 12);
INSERT INTO meta VALUES ('last_seen', '12');
INSERT INTO "odd""name" VALUES (1), (2);
PRAGMA user_version = 7;
)sql";

struct StopHere {};

class MoveToEncryption : public ::testing::Test {
protected:
    void SetUp() override { make_plain_db(home.db_path(), kOldDatabase); }

    fs::path backup_dir() const { return home.data_dir() / ".db-backup"; }

    void expect_old_data(Store& store) {
        EXPECT_EQ(count_of(store, "SELECT COUNT(*) FROM messages WHERE role = 'user'"), 2);
        EXPECT_EQ(count_of(store, "SELECT COUNT(*) FROM \"odd\"\"name\""), 2);
        EXPECT_EQ(store.meta().get_meta("last_seen"), "12");
        EXPECT_EQ(count_of(store, "PRAGMA user_version"), 7);
    }

    void expect_nothing_in_transit() {
        for (const auto& entry : fs::directory_iterator(home.data_dir())) {
            std::string name = entry.path().filename().string();
            EXPECT_EQ(name.find(".enc-migrating"), std::string::npos) << name;
            EXPECT_EQ(name.find(".plaintext.pending-shred-"), std::string::npos) << name;
        }
        EXPECT_TRUE(plaintext_files_outside_backups(home.data_dir()).empty());
    }

    test::TempHome home;
    MemoryKeyStore keys;
};

TEST_F(MoveToEncryption, PlaintextDatabaseIsMovedAndTheNextStartFindsItEncrypted) {
    LogCapture logs;
    {
        auto store = Store::open(home.db_path(), keys);
        ASSERT_TRUE(store) << store.error().display();
        expect_old_data(**store);
    }
    EXPECT_EQ(db_file_state(home.db_path()), DbFileState::Encrypted);
    EXPECT_TRUE(logs.contains("[dbmigrate] 发现未加密的库，开始一次性迁移: path="));
    EXPECT_TRUE(logs.contains("[storage] 明文库已升级为整库加密: tables=4 shredded=1 residue=0"));
    expect_nothing_in_transit();
    // The backup stays until a later open succeeds.
    ASSERT_EQ(files_in(backup_dir()), 1u);
    EXPECT_EQ(mode_of(backup_dir()), 0700u);
    EXPECT_EQ(db_file_state(fs::directory_iterator(backup_dir())->path()), DbFileState::Plaintext);

    LogCapture second;
    auto store = Store::open(home.db_path(), keys);
    ASSERT_TRUE(store) << store.error().display();
    expect_old_data(**store);
    EXPECT_FALSE(second.contains("发现未加密的库"));
    EXPECT_TRUE(second.contains("[storage] 加密前的明文备份已销毁: count=1"));
    EXPECT_EQ(files_in(backup_dir()), 0u);
}

TEST_F(MoveToEncryption, PlaintextInWalModeIsMovedWithWhatOnlyItsLogHeld) {
    // An older version, killed, left rows in the log that never reached the file.
    const std::string kOnlyInLog = "只在日志里的一句";
    ASSERT_TRUE(run_then_kill([&](const KillPoint& report) {
        auto c = sql::Connection::open(home.db_path(), SQLITE_OPEN_READWRITE);
        report(c && c->exec("PRAGMA journal_mode = WAL; INSERT INTO messages (session_id, role, content, "
                            "created_at) VALUES (1, 'user', '" +
                            kOnlyInLog + "', 13);"));
    }));
    ASSERT_GT(size_of(db_sibling_path(home.db_path(), "-wal")), 0u);
    {
        auto store = Store::open(home.db_path(), keys);
        ASSERT_TRUE(store) << store.error().display();
        EXPECT_EQ(count_of(**store, "SELECT COUNT(*) FROM messages WHERE content = '" + kOnlyInLog + "'"), 1);
        ASSERT_TRUE((*store)->meta().set_meta("after", "move"));
    }
    EXPECT_EQ(db_file_state(home.db_path()), DbFileState::Encrypted);
    expect_nothing_in_transit();
    // A log holds no plaintext header, so look for the words themselves.
    for (auto it = fs::recursive_directory_iterator(home.data_dir());
         it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_directory() && it->path().filename() == kBackupDirName) {
            it.disable_recursion_pending();
        } else if (it->is_regular_file()) {
            EXPECT_EQ(read_all(it->path()).find(kOnlyInLog), std::string::npos) << it->path();
        }
    }
}

TEST_F(MoveToEncryption, FailedMoveLeavesThePlaintextUntouched) {
    std::string before = read_all(home.db_path());
    std::ofstream(backup_dir()) << "a file where the backup directory belongs";
    auto store = Store::open(home.db_path(), keys);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind, StoreOpenError::Kind::MigrationFailed);
    EXPECT_TRUE(store.error().display().starts_with(
        "[storage/migration-failed] 明文库迁移为加密库失败（原库未改动）: len="));
    EXPECT_NE(store.error().display().find(
                  "[storage/backup-failed] 明文库备份失败，未做任何改动: 建备份目录失败: "),
              std::string::npos);
    EXPECT_EQ(read_all(home.db_path()), before);

    // The next start tries again.
    fs::remove(backup_dir());
    auto retried = Store::open(home.db_path(), keys);
    ASSERT_TRUE(retried) << retried.error().display();
    expect_old_data(**retried);
}

TEST_F(MoveToEncryption, ALeftoverHalfBuiltCopyIsReplaced) {
    fs::path tmp = db_sibling_path(home.db_path(), ".enc-migrating");
    std::ofstream(tmp) << "half-built copy of an earlier attempt";
    auto store = Store::open(home.db_path(), keys);
    ASSERT_TRUE(store) << store.error().display();
    expect_old_data(**store);
    EXPECT_FALSE(fs::exists(tmp));
}

class CrashDuringMove : public MoveToEncryption, public ::testing::WithParamInterface<MigrationStep> {};

TEST_P(CrashDuringMove, TheNextOpenLosesNothingAndLeavesNoPlaintext) {
    StoreOpenOptions crashing;
    crashing.after_migration_step = [](MigrationStep step) {
        if (step == GetParam()) {
            throw StopHere{};
        }
    };
    EXPECT_THROW((void)Store::open(home.db_path(), keys, crashing), StopHere);

    {
        auto store = Store::open(home.db_path(), keys);
        ASSERT_TRUE(store) << store.error().display();
        expect_old_data(**store);
        EXPECT_EQ(
            count_of(**store,
                     "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"),
            31);
    }
    EXPECT_EQ(db_file_state(home.db_path()), DbFileState::Encrypted);
    expect_nothing_in_transit();
    EXPECT_EQ(keys.item_count(), 1u);

    // The backups go at the first open after the move has finished.
    auto store = Store::open(home.db_path(), keys);
    ASSERT_TRUE(store) << store.error().display();
    expect_old_data(**store);
    EXPECT_EQ(files_in(backup_dir()), 0u);
}

INSTANTIATE_TEST_SUITE_P(AfterEachStep, CrashDuringMove,
                         ::testing::Values(MigrationStep::Backup, MigrationStep::Export,
                                           MigrationStep::Verify, MigrationStep::MakeWay,
                                           MigrationStep::ShredCompanions, MigrationStep::Install));

TEST_F(MoveToEncryption, CrashAfterMakingWayWithTheKeyGoneRestoresThePlaintext) {
    StoreOpenOptions crashing;
    crashing.after_migration_step = [](MigrationStep step) {
        if (step == MigrationStep::MakeWay) {
            throw StopHere{};
        }
    };
    EXPECT_THROW((void)Store::open(home.db_path(), keys, crashing), StopHere);
    // Without the key the encrypted copy is useless; the plaintext is the data.
    ASSERT_TRUE(delete_db_key(keys, "com.orvane.app"));
    auto store = Store::open(home.db_path(), keys);
    ASSERT_TRUE(store) << store.error().display();
    expect_old_data(**store);
    expect_nothing_in_transit();
}

// A ".db-backup" that is a link leads to someone else's folder: neither the
// open of an encrypted store (which clears the backups) nor a move to
// encryption (which writes them) touches what lies there, and the store opens
// or the move fails with the plaintext kept.
TEST(PlaintextBackups, ABackupFolderThatIsALinkIsLeftAsItIs) {
    for (const bool plaintext : {false, true}) {
        SCOPED_TRACE(plaintext ? "a plaintext store to move" : "an encrypted store");
        test::TempHome home;
        MemoryKeyStore keys;
        if (plaintext) {
            make_plain_db(home.db_path(), kOldDatabase);
        } else {
            ASSERT_TRUE(Store::open(home.db_path(), keys));
        }
        const fs::path theirs = home.root() / "theirs";
        fs::create_directories(theirs);
        ::chmod(theirs.c_str(), 0755);
        std::ofstream(theirs / "memory.db.old") << "their old database";
        ::chmod((theirs / "memory.db.old").c_str(), 0644);
        const fs::path backups = home.data_dir() / ".db-backup";
        fs::create_directory_symlink(theirs, backups);

        LogCapture logs;
        auto store = Store::open(home.db_path(), keys);
        if (plaintext) {
            ASSERT_FALSE(store);
            EXPECT_EQ(store.error().kind, StoreOpenError::Kind::MigrationFailed);
            EXPECT_NE(store.error().display().find(
                          "is a symbolic link where a folder of the program's own belongs"),
                      std::string::npos)
                << store.error().display();
            EXPECT_EQ(db_file_state(home.db_path()), DbFileState::Plaintext);
        } else {
            ASSERT_TRUE(store) << store.error().display();
            EXPECT_TRUE(logs.contains("[dbmigrate] 明文备份目录 " + backups.string() +
                                      " 不清理: is a symbolic link where a folder of the program's own "
                                      "belongs, not followed"));
            EXPECT_FALSE(logs.contains("加密前的明文备份已销毁"));
        }
        EXPECT_EQ(read_all(theirs / "memory.db.old"), "their old database");
        EXPECT_EQ(mode_of(theirs / "memory.db.old"), 0644u);
        EXPECT_EQ(mode_of(theirs), 0755u);
        EXPECT_EQ(files_in(theirs), 1u);
        EXPECT_TRUE(fs::is_symlink(backups));
    }
}

TEST(ShredLeftoverPlaintext, DestroysOnlyThisDatabasesPendingShredFiles) {
    test::TempHome home;
    fs::create_directories(home.data_dir());
    fs::path mine = db_sibling_path(home.db_path(), ".plaintext.pending-shred-20250101-000000");
    fs::path other = home.data_dir() / "other.db.plaintext.pending-shred-20250101-000000";
    std::ofstream(mine) << "plain";
    std::ofstream(other) << "plain";
    LogCapture logs;
    auto destroyed = shred_leftover_plaintext(home.db_path());
    EXPECT_EQ(destroyed, std::vector<fs::path>{mine});
    EXPECT_FALSE(fs::exists(mine));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_TRUE(logs.contains("[dbmigrate] 已销毁上次遗留的明文文件: path=" + mine.string()));
}

TEST(UniqueBackupPath, TakenNamesGetACounter) {
    test::TempHome home;
    fs::create_directories(home.root() / "b");
    EXPECT_EQ(unique_backup_path(home.root() / "b", "n"), home.root() / "b" / "n");
    std::ofstream(home.root() / "b" / "n").close();
    std::ofstream(home.root() / "b" / "n.1").close();
    EXPECT_EQ(unique_backup_path(home.root() / "b", "n"), home.root() / "b" / "n.2");
}

TEST(SnapshotTableCounts, CountsQuotedNamesAndUserMessages) {
    test::TempHome home;
    make_plain_db(home.db_path(), kOldDatabase);
    auto connection = sql::Connection::open(home.db_path(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(connection);
    auto snapshot = snapshot_table_counts(*connection);
    ASSERT_TRUE(snapshot) << snapshot.error().display();
    std::vector<std::pair<std::string, std::int64_t>> expected{
        {"messages", 3}, {"meta", 1}, {"odd\"name", 2}, {"sessions", 1}};
    EXPECT_EQ(snapshot->tables, expected);
    EXPECT_EQ(snapshot->user_messages, 2);
}

}  // namespace
}  // namespace orvane::storage
