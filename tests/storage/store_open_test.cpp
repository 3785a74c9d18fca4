#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "storage/dbkey.h"
#include "storage/store.h"
#include "storage/store_messages.h"
#include "storage/store_meta.h"
#include "storage_test_util.h"
#include "support/temp_store.h"
#include "util/result.h"

namespace orvane::storage {
namespace {

using namespace testing;
using platform::MemoryKeyStore;

const std::string kService = "com.orvane.app.memory.db";

std::string fingerprint_line(const LogCapture& logs) {
    auto lines = logs.matching("[storage] 设备绑定密钥就绪: fp=");
    return lines.size() == 1 ? lines.front().text : "";
}

TEST(StoreOpen, FirstOpenCreatesKeyEncryptedFileAndFullSchema) {
    test::TempHome home;
    MemoryKeyStore keys;
    LogCapture logs;
    auto store = Store::open(home.db_path(), keys);
    ASSERT_TRUE(store) << store.error().display();

    auto item = keys.read(kService, "memory-db");
    ASSERT_TRUE(item && *item);
    EXPECT_EQ((*item)->size(), 32u);
    EXPECT_EQ(keys.item_count(), 1u);

    auto head = read_file_head(home.db_path());
    ASSERT_TRUE(head);
    ASSERT_GE(head->size(), 16u);
    EXPECT_NE(std::string(head->begin(), head->begin() + 16), std::string("SQLite format 3\0", 16));
    EXPECT_EQ(db_file_state(home.db_path()), DbFileState::Encrypted);

    EXPECT_EQ(
        count_of(**store,
                 "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"),
        30);
    EXPECT_EQ(
        count_of(**store,
                 "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%'"),
        17 + 5);  // the schema's own and the indexes of the hot readers
    EXPECT_EQ(mode_of(home.db_path()), 0600u);
    EXPECT_EQ(mode_of(home.data_dir()), 0700u);
    EXPECT_TRUE(logs.contains("[dbkey] preflight：本机暂无钥匙串条目（首次启动路径）"));
    EXPECT_FALSE(logs.contains("钥匙串读取超过 2s 未返回"));

    std::string first = fingerprint_line(logs);
    EXPECT_EQ(first.size(), std::string("[storage] 设备绑定密钥就绪: fp=").size() + 8);
    EXPECT_EQ(first.substr(first.size() - 8),
              db_key_fingerprint(std::span<const std::uint8_t, 32>((*item)->data(), 32)));

    store->reset();
    LogCapture second_logs;
    const std::size_t reads = keys.read_count();
    auto again = Store::open(home.db_path(), keys);
    // The preflight's read is the only one: each is a round trip to the keyring.
    EXPECT_EQ(keys.read_count() - reads, 1u);
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(fingerprint_line(second_logs), first);
    EXPECT_FALSE(second_logs.contains("迁移步骤失败"));
    EXPECT_TRUE(second_logs.contains("[dbkey] preflight：钥匙串条目可读（无 ACL 冲突或已授权）"));
    EXPECT_TRUE(second_logs.contains("sqlite_version=3.15.2"));
    EXPECT_EQ(keys.item_count(), 1u);
}

TEST(StoreOpen, NewDatabaseHasTheMigratedColumnsLast) {
    test::TempStore temp;
    auto last_columns = [&](const std::string& table, int n) {
        return temp.store().with_connection([&](sql::Connection& c) {
            auto names = sql::query_rows(c, "PRAGMA table_info(" + table + ")",
                                         [](const sql::Statement& row) { return row.get_text(1); });
            EXPECT_TRUE(names);
            return std::vector<std::string>(names->end() - n, names->end());
        });
    };
    EXPECT_EQ(last_columns("moments", 2), (std::vector<std::string>{"visible_to", "embedding"}));
    EXPECT_EQ(last_columns("promises", 2), (std::vector<std::string>{"goal_id", "fallback_text"}));
    EXPECT_EQ(last_columns("moment_comments", 1), (std::vector<std::string>{"reply_to"}));
    EXPECT_EQ(last_columns("trips", 1), (std::vector<std::string>{"post_trip_recovery_days"}));
}

TEST(StoreOpen, EmptyFileBecomesANewEncryptedDatabaseWithAWarning) {
    test::TempHome home;
    std::filesystem::create_directories(home.data_dir());
    std::ofstream(home.db_path()).close();
    MemoryKeyStore keys;
    LogCapture logs;
    auto store = Store::open(home.db_path(), keys);
    ASSERT_TRUE(store) << store.error().display();
    EXPECT_EQ(db_file_state(home.db_path()), DbFileState::Encrypted);
    auto warned =
        logs.matching("[storage] database file shorter than its header, replaced by a new database: size=0");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, spdlog::level::warn);

    // A missing file is the first start, not a loss: no warning.
    store->reset();
    test::TempHome fresh;
    LogCapture fresh_logs;
    ASSERT_TRUE(Store::open(fresh.db_path(), keys));
    EXPECT_FALSE(fresh_logs.contains("replaced by a new database"));
}

TEST(StoreOpen, IntegrityCheckIsSkippedOnlyForFilesUnchangedSinceACleanClose) {
    test::TempHome home;
    MemoryKeyStore keys;
    const std::filesystem::path seal = db_sibling_path(home.db_path(), kIntactSealSuffix);
    auto open_and_close = [&] {
        LogCapture logs;
        {
            auto store = Store::open(home.db_path(), keys);
            EXPECT_TRUE(store) << store.error().display();
            EXPECT_FALSE(std::filesystem::exists(seal)) << "a seal speaks for one open only";
            if (store) {
                EXPECT_TRUE((*store)->meta().set_meta("k", "v"));
            }
        }
        EXPECT_EQ(mode_of(seal), 0600u);
        return logs.contains("[storage] files unchanged since the last clean close") ? "skipped"
               : logs.contains("[storage] integrity check passed")                   ? "checked"
                                                                                     : "neither";
    };
    EXPECT_STREQ(open_and_close(), "checked") << "a new file";
    EXPECT_STREQ(open_and_close(), "skipped") << "unchanged since the clean close";

    // Written by someone else after the close.
    auto key = keys.read(kService, "memory-db");
    ASSERT_TRUE(key && *key);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
        auto other =
            probe_db_key(home.db_path(), std::span<const std::uint8_t, 32>((*key)->data(), 32), false);
        ASSERT_TRUE(other);
        run_sql(*other, "UPDATE meta SET value = 'w' WHERE key = 'k';");
    }
    EXPECT_STREQ(open_and_close(), "checked") << "written since";

    // No seal: the last run did not close cleanly.
    std::filesystem::remove(seal);
    EXPECT_STREQ(open_and_close(), "checked") << "after a crash";
}

// A real encrypted database of a few hundred pages, closed, then damaged.
class DamagedDatabase : public ::testing::Test {
protected:
    void SetUp() override {
        auto store = Store::open(home_.db_path(), keys_);
        ASSERT_TRUE(store) << store.error().display();
        auto session = (*store)->messages().current_session_id("p");
        ASSERT_TRUE(session);
        for (int i = 0; i < 400; ++i) {
            ASSERT_TRUE((*store)->messages().insert_message(*session, "user",
                                                            std::string(400, static_cast<char>('a' + i % 26)),
                                                            "", "wechat", "text", "", 1'700'000'000 + i));
        }
    }

    std::uintmax_t size() const { return std::filesystem::file_size(home_.db_path()); }

    // Overwrites `length` bytes at `offset` with bytes that decrypt to nothing.
    void overwrite(std::uintmax_t offset, std::size_t length) {
        std::fstream file(home_.db_path(), std::ios::binary | std::ios::in | std::ios::out);
        file.seekp(static_cast<std::streamoff>(offset));
        std::string noise(length, '\0');
        std::uint32_t state = 12345;
        for (char& c : noise) {
            state = state * 1664525u + 1013904223u;
            c = static_cast<char>(state >> 24);
        }
        file.write(noise.data(), static_cast<std::streamsize>(noise.size()));
    }

    test::TempHome home_;
    MemoryKeyStore keys_;
};

TEST_F(DamagedDatabase, OpensAsTheDamagedKindAndIsNeverWritten) {
    const std::uintmax_t full = size();
    ASSERT_GT(full, 200u * 1024u) << "too small to have a middle";
    const struct {
        const char* what;
        std::function<void()> damage;
    } cases[] = {
        {"cut in half", [&] { std::filesystem::resize_file(home_.db_path(), full / 2); }},
        {"last page overwritten", [&] { overwrite(full - 1024, 1024); }},
        {"4 KiB in the middle", [&] { overwrite(full / 2, 4096); }},
    };
    const std::string pristine = read_all(home_.db_path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::ofstream restore(home_.db_path(), std::ios::binary | std::ios::trunc);
            restore << pristine;
        }
        c.damage();
        const std::string damaged = read_all(home_.db_path());
        auto store = Store::open(home_.db_path(), keys_);
        ASSERT_FALSE(store);
        EXPECT_EQ(store.error().kind, StoreOpenError::Kind::Damaged) << store.error().display();
        EXPECT_TRUE(store.error().display().starts_with("[storage/damaged] 库文件已损坏（密钥无误）: "))
            << store.error().display();
        EXPECT_EQ(std::string(db_open_error_message(store.error().kind)).find("清空"), std::string::npos);
        EXPECT_TRUE(read_all(home_.db_path()) == damaged) << "the damaged file was written";
        EXPECT_EQ(keys_.item_count(), 1u);
    }

    // The first page carries what proves the key: damaged, it cannot be told
    // from another device's key.
    {
        std::ofstream restore(home_.db_path(), std::ios::binary | std::ios::trunc);
        restore << pristine;
    }
    overwrite(0, 1024);
    auto store = Store::open(home_.db_path(), keys_);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind, StoreOpenError::Kind::KeyRejected);

    // The intact file still opens.
    {
        std::ofstream restore(home_.db_path(), std::ios::binary | std::ios::trunc);
        restore << pristine;
    }
    EXPECT_TRUE(Store::open(home_.db_path(), keys_));
}

// Damage found after a crash: the check runs on a copy, so the database, its
// log and its index are left exactly as the crash left them.
TEST_F(DamagedDatabase, DamageAfterAKillLeavesTheThreeFilesAsTheyWere) {
    ASSERT_TRUE(run_then_kill([this](const KillPoint& report) {
        auto store = Store::open(home_.db_path(), keys_);
        if (!store) {
            return;
        }
        report(static_cast<bool>((*store)->meta().set_meta("after", "the crash")));
    }));
    const std::filesystem::path log = db_sibling_path(home_.db_path(), "-wal");
    const std::filesystem::path index = db_sibling_path(home_.db_path(), "-shm");
    ASSERT_GT(size_of(log), 0u);
    ASSERT_GT(size_of(index), 0u);
    overwrite(size() / 2, 4096);
    const std::string db_before = read_all(home_.db_path());
    const std::string log_before = read_all(log);
    const std::string index_before = read_all(index);

    auto store = Store::open(home_.db_path(), keys_);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind, StoreOpenError::Kind::Damaged) << store.error().display();
    EXPECT_TRUE(read_all(home_.db_path()) == db_before) << "the database was written";
    EXPECT_TRUE(read_all(log) == log_before) << "the log was written";
    EXPECT_TRUE(read_all(index) == index_before) << "the index was written";
    EXPECT_FALSE(std::filesystem::exists(db_sibling_path(home_.db_path(), kIntegrityCheckSuffix)));
}

// Damage that leaves size and time as they were (media faults; an outside
// change with its time put back) matches the seal: the check after the start
// finds it, every write stops and the handler hears of it.
TEST_F(DamagedDatabase, DamageBehindAMatchingSealIsFoundAfterTheStartAndStopsWrites) {
    struct stat before {};
    ASSERT_EQ(::stat(home_.db_path().c_str(), &before), 0);
    overwrite(size() / 2, 4096);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, home_.db_path().c_str(), times, 0), 0);
    const std::string damaged = read_all(home_.db_path());

    LogCapture logs;
    auto store = Store::open(home_.db_path(), keys_);
    ASSERT_TRUE(store) << "the seal matches: the start is quick";
    std::mutex mutex;
    std::optional<StoreOpenError> reported;
    (*store)->set_damage_handler([&](const StoreOpenError& error) {
        std::lock_guard lock(mutex);
        reported = error;
    });
    (*store)->wait_for_integrity_check();
    EXPECT_TRUE((*store)->damaged());
    {
        std::lock_guard lock(mutex);
        ASSERT_TRUE(reported);
        EXPECT_EQ(reported->kind, StoreOpenError::Kind::Damaged);
    }
    EXPECT_FALSE((*store)->meta().set_meta("k", "v")) << "writes stop";
    EXPECT_TRUE(logs.contains("[storage] 后台完整性检查发现库已损坏，已停止写入: [storage/damaged]"));
    const std::filesystem::path seal = db_sibling_path(home_.db_path(), kIntactSealSuffix);
    store->reset();
    EXPECT_FALSE(std::filesystem::exists(seal)) << "damage is never sealed";
    EXPECT_TRUE(read_all(home_.db_path()) == damaged);

    // The next start checks first and refuses.
    auto again = Store::open(home_.db_path(), keys_);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, StoreOpenError::Kind::Damaged);
}

TEST_F(DamagedDatabase, AnIntactFileBehindTheSealPassesTheCheckAfterTheStart) {
    auto store = Store::open(home_.db_path(), keys_);
    ASSERT_TRUE(store) << store.error().display();
    (*store)->wait_for_integrity_check();
    EXPECT_FALSE((*store)->damaged());
    EXPECT_TRUE((*store)->meta().set_meta("k", "v"));
}

// A lock another process holds says nothing about the key: its own kind, a
// text that does not invite a wipe, and the file as it was.
TEST_F(DamagedDatabase, AFileLockedByAnotherProcessIsTheLockedKind) {
    const std::string before = read_all(home_.db_path());
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        // SQLite's lock bytes, as a writer in the middle of a commit holds them.
        int fd = ::open(home_.db_path().c_str(), O_RDWR);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = 0x40000000;
        lock.l_len = 512;
        char ok = fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0 ? 1 : 0;
        (void)!::write(ready[1], &ok, 1);
        for (;;) {
            ::pause();
        }
    }
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 1);
    auto store = Store::open(home_.db_path(), keys_);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind, StoreOpenError::Kind::Locked) << store.error().display();
    EXPECT_EQ(std::string(db_open_error_message(store.error().kind)).find("清空"), std::string::npos);
    EXPECT_TRUE(read_all(home_.db_path()) == before);
}

// A data directory on a file system with no room left: a tmpfs of its own,
// filled to the brim (needs the right to mount).
TEST(StoreOpen, AFullDiskIsTheDiskFullKindAndLeavesTheFileAsItWas) {
    test::TempHome home;
    MemoryKeyStore keys;
    std::filesystem::create_directories(home.data_dir());
    if (::mount("tmpfs", home.data_dir().c_str(), "tmpfs", 0, "size=2m,mode=0700") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << "): no full disk to test on";
    }
    struct Unmount {
        std::filesystem::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{home.data_dir()};
    {
        auto store = Store::open(home.db_path(), keys);
        ASSERT_TRUE(store) << store.error().display();
        ASSERT_TRUE((*store)->meta().set_meta("k", std::string(20'000, 'x')));
    }
    ASSERT_TRUE(std::filesystem::exists(db_sibling_path(home.db_path(), kIntactSealSuffix)));
    {
        std::ofstream filler(home.data_dir() / "filler", std::ios::binary);
        const std::string block(4096, '\0');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
        }
    }
    const std::string before = read_all(home.db_path());
    // The first open takes the seal of the clean close; the second has none.
    for (const char* start : {"sealed", "unsealed"}) {
        SCOPED_TRACE(start);
        auto store = Store::open(home.db_path(), keys);
        ASSERT_FALSE(store);
        EXPECT_EQ(store.error().kind, StoreOpenError::Kind::DiskFull) << store.error().display();
        EXPECT_EQ(std::string(db_open_error_message(store.error().kind)).find("清空"), std::string::npos);
        EXPECT_TRUE(read_all(home.db_path()) == before);
    }
}

struct KindCase {
    StoreOpenError::Kind kind;
    const char* code;
    const char* display_prefix;
    const char* user_text;
};

TEST(StoreOpenError, KindsCarryTheirCodesAndTexts) {
    using K = StoreOpenError::Kind;
    const KindCase cases[] = {
        {K::KeyRejected, "key-rejected",
         "[storage/key-rejected] 密文库无法用本机设备密钥解密（换过设备/重装/钥匙串项丢失）: P · D",
         "这台设备打不开你的记忆了：解开它的本机钥匙已经不在了（换过设备或重装过就会这样）。可以清空记忆，重"
         "新开始。"},
        {K::MigrationFailed, "migration-failed",
         "[storage/migration-failed] 明文库迁移为加密库失败（原库未改动）: P · D",
         "记忆库的加密升级没做完：你的原文件和备份都还在，下次打开会自动再试一次。"},
        {K::KeyUnavailable, "key-unavailable", "[storage/key-unavailable] 设备绑定密钥不可用: D",
         "这台设备取不出打开记忆要用的本机钥匙，记忆暂时打不开。可以清空记忆，重新开始。"},
        {K::CipherBackendMissing, "cipher-backend-missing",
         "[storage/cipher-backend-missing] 缺少 SQLCipher 后端: D",
         "这个安装包缺了加密组件，为保护你的隐私，它不会以明文方式运行。"},
        {K::CantOpen, "cant-open", "[storage/cant-open] 库文件打不开: P · D",
         "记忆库文件一时读不到（多半正被别的程序占着）。稍后再打开试试，也可以清空记忆重新开始。"},
        {K::Sqlite, "sqlite", "[storage/sqlite] SQLite 错误: D",
         "记忆库没能准备好，这次打不开。可以清空记忆，重新开始。"},
        {K::Locked, "locked", "[storage/locked] 库文件被别的程序锁住: P · D", nullptr},
        {K::DiskFull, "disk-full", "[storage/disk-full] 磁盘已满，库文件读写不了: P · D", nullptr},
        {K::ReadOnly, "read-only", "[storage/read-only] 库文件不可写: P · D", nullptr},
        {K::IoError, "io-error", "[storage/io-error] 库文件读写出错: P · D", nullptr},
        {K::Damaged, "damaged", "[storage/damaged] 库文件已损坏（密钥无误）: P · D", nullptr},
        {K::ForeignResetMarker, "foreign-reset-marker",
         "[storage/foreign-reset-marker] 恢复出厂标记不认得，已原样留着，库没有打开: P · D",
         "数据目录里放恢复出厂标记的位置（memory.db.factory-reset-pending）有一样不是 Orvane "
         "留下的东西，所以没有照它删任何东西，记忆库这次也没打开。把它挪走或删掉后再打开就好，记忆都还在。"},
    };
    for (const auto& c : cases) {
        StoreOpenError error{c.kind, "P", "D"};
        EXPECT_EQ(db_open_error_kind(c.kind), c.code);
        EXPECT_EQ(error.display(), c.display_prefix);
        if (c.user_text != nullptr) {
            EXPECT_EQ(db_open_error_message(c.kind), c.user_text);
        } else {
            // A healthy memory behind a passing cause: nothing invites a wipe.
            EXPECT_EQ(std::string(db_open_error_message(c.kind)).find("清空"), std::string::npos) << c.code;
        }
    }
}

TEST(StoreOpen, AnotherDevicesKeyIsRejectedAndTheFileIsUntouched) {
    test::TempHome home;
    {
        MemoryKeyStore other_device;
        ASSERT_TRUE(Store::open(home.db_path(), other_device));
    }
    std::string before = read_all(home.db_path());
    MemoryKeyStore keys;
    ASSERT_TRUE(keys.store(kService, "memory-db", secret_of(key_of(7))));
    auto store = Store::open(home.db_path(), keys);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind, StoreOpenError::Kind::KeyRejected);
    EXPECT_TRUE(store.error().display().starts_with("[storage/key-rejected] 密文库无法用本机设备密钥解密"));
    EXPECT_NE(store.error().display().find("[storage/not-decryptable] 库无法用本机密钥解开: "),
              std::string::npos);
    // The path shows only in redacted form.
    EXPECT_EQ(store.error().display().find(home.db_path().string()), std::string::npos);
    EXPECT_TRUE(store.error().path.starts_with("len="));
    EXPECT_EQ(read_all(home.db_path()), before);
}

TEST(StoreOpen, EncryptedFileWithoutKeyIsRejectedWithoutWritingAKey) {
    test::TempHome home;
    {
        MemoryKeyStore other_device;
        ASSERT_TRUE(Store::open(home.db_path(), other_device));
    }
    MemoryKeyStore keys;
    auto store = Store::open(home.db_path(), keys);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind, StoreOpenError::Kind::KeyRejected);
    EXPECT_EQ(keys.item_count(), 0u);
}

TEST(StoreOpen, KeyItemOfWrongLengthIsUnavailableAndStays) {
    test::TempHome home;
    MemoryKeyStore keys;
    platform::SecretBytes short_item(16, 0x42);
    ASSERT_TRUE(keys.store(kService, "memory-db", short_item));
    auto store = Store::open(home.db_path(), keys);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind, StoreOpenError::Kind::KeyUnavailable);
    EXPECT_EQ(store.error().display(),
              "[storage/key-unavailable] 设备绑定密钥不可用: [storage/key] "
              "密钥项损坏：service=com.orvane.app.memory.db "
              "期望 32 字节，实得 16");
    EXPECT_FALSE(store.error().key_store_failure) << "the key store itself answered";
    EXPECT_EQ(**keys.read(kService, "memory-db"), short_item);
}

TEST(StoreOpen, KeyStoreFailureIsUnavailableNeverAFreshKey) {
    test::TempHome home;
    MemoryKeyStore keys;
    keys.fail_with(platform::KeyStoreError{platform::KeyStoreError::Kind::Locked, "collection is locked"});
    LogCapture logs;
    auto store = Store::open(home.db_path(), keys);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind, StoreOpenError::Kind::KeyUnavailable);
    EXPECT_TRUE(store.error().display().starts_with(
        "[storage/key-unavailable] 设备绑定密钥不可用: [storage/key] 密钥存取失败: "));
    EXPECT_NE(store.error().detail.find("locked"), std::string::npos);
    EXPECT_EQ(store.error().key_store_failure, platform::KeyStoreError::Kind::Locked);
    EXPECT_TRUE(logs.contains("[dbkey] preflight：钥匙串读取返回错误（[storage/key] 密钥存取失败: "));
    keys.fail_with(std::nullopt);
    EXPECT_EQ(keys.item_count(), 0u);
    EXPECT_FALSE(std::filesystem::exists(home.db_path()));
}

// Another process stores the key between our read and our add.
class RacingKeyStore final : public platform::KeyStore {
public:
    explicit RacingKeyStore(platform::SecretBytes theirs) : theirs_(std::move(theirs)) {}
    util::Result<std::optional<platform::SecretBytes>, platform::KeyStoreError> read(
        std::string_view service, std::string_view account) override {
        if (reads_++ < 1) {  // the one read before the add sees nothing yet
            return std::optional<platform::SecretBytes>();
        }
        return inner_.read(service, account);
    }
    util::Result<platform::AddOutcome, platform::KeyStoreError> add(
        std::string_view service, std::string_view account, const platform::SecretBytes& value) override {
        (void)inner_.add(service, account, theirs_);
        return inner_.add(service, account, value);
    }
    util::Result<void, platform::KeyStoreError> store(std::string_view, std::string_view,
                                                      const platform::SecretBytes&) override {
        ADD_FAILURE() << "the key must never be overwritten";
        return {};
    }
    util::Result<void, platform::KeyStoreError> remove(std::string_view service,
                                                       std::string_view account) override {
        return inner_.remove(service, account);
    }
    std::string_view backend_name() const override { return "racing"; }
    MemoryKeyStore inner_;

private:
    platform::SecretBytes theirs_;
    int reads_ = 0;
};

TEST(StoreOpen, KeyCreationIsAddOnlyAndUsesAKeyThatWonTheRace) {
    test::TempHome home;
    DbKey theirs = key_of(0x5a);
    RacingKeyStore keys(secret_of(theirs));
    auto store = Store::open(home.db_path(), keys);
    ASSERT_TRUE(store) << store.error().display();
    EXPECT_EQ(**keys.inner_.read(kService, "memory-db"), secret_of(theirs));
    store->reset();
    // The file is encrypted under their key.
    EXPECT_TRUE(probe_db_key(home.db_path(), theirs.bytes(), false));
}

// The first read hangs, as on a locked keyring showing its dialog, until the
// watcher has spoken.
class HangingKeyStore final : public platform::KeyStore {
public:
    explicit HangingKeyStore(const LogCapture& logs) : logs_(logs) {}
    util::Result<std::optional<platform::SecretBytes>, platform::KeyStoreError> read(
        std::string_view service, std::string_view account) override {
        if (reads_++ == 0) {
            for (int i = 0; i < 500 && !logs_.contains("[dbkey] 等待钥匙串授权（已等 0s）"); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        return inner_.read(service, account);
    }
    util::Result<platform::AddOutcome, platform::KeyStoreError> add(
        std::string_view service, std::string_view account, const platform::SecretBytes& value) override {
        return inner_.add(service, account, value);
    }
    util::Result<void, platform::KeyStoreError> store(std::string_view service, std::string_view account,
                                                      const platform::SecretBytes& value) override {
        return inner_.store(service, account, value);
    }
    util::Result<void, platform::KeyStoreError> remove(std::string_view service,
                                                       std::string_view account) override {
        return inner_.remove(service, account);
    }
    std::string_view backend_name() const override { return "hanging"; }

private:
    const LogCapture& logs_;
    MemoryKeyStore inner_;
    std::atomic<int> reads_ = 0;
};

TEST(StoreOpen, SlowKeyStoreReadIsWatched) {
    test::TempHome home;
    LogCapture logs;
    HangingKeyStore keys(logs);
    auto store = Store::open(home.db_path(), keys);
    ASSERT_TRUE(store) << store.error().display();
    auto first = logs.matching("[dbkey] 钥匙串读取超过 2s 未返回，疑似在等 ACL 授权——把授权框拉到前台");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].level, spdlog::level::warn);
    EXPECT_EQ(logs.matching("[dbkey] 等待钥匙串授权（已等 0s）：请在屏幕前方的弹窗点「始终允许」").size(),
              1u);
}

TEST(StoreOpen, MarkerWhoseFilesCannotBeDestroyedFailsAndStays) {
    test::TempHome home;
    // A non-empty directory where the database should be cannot be shredded.
    std::filesystem::create_directories(home.db_path() / "held");
    std::ofstream(home.db_path() / "held" / "x") << "x";
    auto marker = write_factory_reset_marker(home.db_path(), "com.orvane.app");
    ASSERT_TRUE(marker);
    MemoryKeyStore keys;
    LogCapture logs;
    auto store = Store::open(home.db_path(), keys);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind, StoreOpenError::Kind::CantOpen);
    EXPECT_NE(store.error().display().find(
                  "恢复出厂后旧库文件仍被占用、未能销毁（1 个）；标记已保留，请完全退出应用后重新打开"),
              std::string::npos);
    EXPECT_TRUE(logs.contains("[dbmigrate] 恢复出厂标记仍在，但库文件删不掉（下个进程会重试）: remaining=1"));
    EXPECT_TRUE(std::filesystem::is_regular_file(*marker));
    EXPECT_EQ(keys.item_count(), 0u);
}

TEST(StoreOpen, MarkerDestroysTheOldDatabaseAndANewKeyRebuildsIt) {
    test::TempHome home;
    MemoryKeyStore keys;
    {
        auto store = Store::open(home.db_path(), keys);
        ASSERT_TRUE(store);
        ASSERT_TRUE((*store)->meta().set_meta("k", "old"));
    }
    ASSERT_TRUE(write_factory_reset_marker(home.db_path(), "com.orvane.app"));
    ASSERT_TRUE(delete_db_key(keys, "com.orvane.app"));
    LogCapture logs;
    auto store = Store::open(home.db_path(), keys);
    ASSERT_TRUE(store) << store.error().display();
    EXPECT_FALSE((*store)->meta().get_meta("k"));
    EXPECT_FALSE(factory_reset_marker_exists(home.db_path()));
    EXPECT_TRUE(logs.contains("销毁文件=1"));
    EXPECT_TRUE(logs.contains("[storage] 恢复出厂：旧库文件已覆零销毁 1 个，接下来以新的设备密钥重建"));
    EXPECT_EQ(keys.item_count(), 1u);
}

// A reset that a crash broke off at any step: the marker is down first, so
// the next open finishes it, the key, the pictures and the voice clips too,
// and only then takes the marker away.
TEST(StoreOpen, AMarkerFinishesAResetBrokenOffAtAnyStep) {
    enum class Done { MarkerOnly, KeyGone, MediaGone };
    for (Done done : {Done::MarkerOnly, Done::KeyGone, Done::MediaGone}) {
        SCOPED_TRACE(static_cast<int>(done));
        test::TempHome home;
        MemoryKeyStore keys;
        {
            auto store = Store::open(home.db_path(), keys);
            ASSERT_TRUE(store);
            ASSERT_TRUE((*store)->meta().set_meta("k", "old"));
        }
        auto old_key = keys.read(kService, "memory-db");
        ASSERT_TRUE(old_key && *old_key);
        const std::filesystem::path data = home.db_path().parent_path();
        if (done != Done::MediaGone) {
            std::filesystem::create_directories(data / "images");
            std::ofstream(data / "images" / "a.png") << "png";
            std::filesystem::create_directories(data / "voice");
            std::ofstream(data / "voice" / "1.wav") << "wav";
        }
        ASSERT_TRUE(write_factory_reset_marker(home.db_path(), "com.orvane.app"));
        if (done == Done::KeyGone) {
            ASSERT_TRUE(delete_db_key(keys, "com.orvane.app"));
        }

        auto store = Store::open(home.db_path(), keys);
        ASSERT_TRUE(store) << store.error().display();
        EXPECT_FALSE((*store)->meta().get_meta("k"));
        EXPECT_FALSE(factory_reset_marker_exists(home.db_path()));
        EXPECT_FALSE(std::filesystem::exists(data / "images"));
        EXPECT_FALSE(std::filesystem::exists(data / "voice"));
        auto new_key = keys.read(kService, "memory-db");
        ASSERT_TRUE(new_key && *new_key);
        EXPECT_NE(**new_key, **old_key) << "the old key must not open the new database";
        EXPECT_EQ(keys.item_count(), 1u);
        EXPECT_EQ(db_file_state(home.db_path()), DbFileState::Encrypted);
    }
}

// A key store that cannot delete the old key keeps the marker for the next
// start: a database under the old key would not be a reset.
TEST(StoreOpen, AMarkerWhoseKeyCannotGoStaysForTheNextStart) {
    test::TempHome home;
    MemoryKeyStore keys;
    ASSERT_TRUE(Store::open(home.db_path(), keys));
    ASSERT_TRUE(write_factory_reset_marker(home.db_path(), "com.orvane.app"));
    keys.fail_with(platform::KeyStoreError{platform::KeyStoreError::Kind::Locked, "locked"});
    auto refused = Store::open(home.db_path(), keys);
    keys.fail_with(std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, StoreOpenError::Kind::KeyUnavailable);
    EXPECT_TRUE(factory_reset_marker_exists(home.db_path()));
    EXPECT_EQ(db_file_state(home.db_path()), DbFileState::Missing);

    auto store = Store::open(home.db_path(), keys);
    ASSERT_TRUE(store) << store.error().display();
    EXPECT_FALSE(factory_reset_marker_exists(home.db_path()));
}

// A marker names only a key the program itself keeps: anything else at its
// place deletes nothing, neither another program's key nor the database, and
// stays there for a person to look at while the store stays closed.
TEST(StoreOpen, AMarkerThatIsNoneOfTheProgramsDeletesNothing) {
    const struct {
        const char* what;
        std::function<void(const std::filesystem::path& marker)> plant;
    } cases[] = {
        {"another program's base", [](const auto& marker) { std::ofstream(marker) << "org.example.other"; }},
        {"garbage", [](const auto& marker) { std::ofstream(marker) << std::string("\x01\xff<junk>\0", 9); }},
        {"10 MB", [](const auto& marker) { std::ofstream(marker) << std::string(10 << 20, 'a'); }},
        {"its own base and a newline",
         [](const auto& marker) { std::ofstream(marker) << "com.orvane.app\n"; }},
        {"a name with ..", [](const auto& marker) { std::ofstream(marker) << "com.orvane.app/../other"; }},
        {"..", [](const auto& marker) { std::ofstream(marker) << ".."; }},
        {"a FIFO", [](const auto& marker) { ASSERT_EQ(::mkfifo(marker.c_str(), 0600), 0); }},
        {"a folder", [](const auto& marker) { std::filesystem::create_directory(marker); }},
        {"a dangling link",
         [](const auto& marker) { std::filesystem::create_symlink("/nonexistent", marker); }},
        {"a link to a marker of its own",
         [](const auto& marker) {
             std::ofstream(marker.string() + ".real") << "com.orvane.app";
             std::filesystem::create_symlink(marker.string() + ".real", marker);
         }},
        {"a second name of a file saying its own base",
         [](const auto& marker) {
             const std::filesystem::path theirs = marker.parent_path().parent_path() / "theirs";
             std::ofstream(theirs) << "com.orvane.app";
             std::filesystem::create_hard_link(theirs, marker);
         }},
    };
    const std::string other_service = db_key_service_for("org.example.other");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempHome home;
        MemoryKeyStore keys;
        {
            auto store = Store::open(home.db_path(), keys);
            ASSERT_TRUE(store);
            ASSERT_TRUE((*store)->meta().set_meta("k", "old"));
        }
        ASSERT_TRUE(keys.add(other_service, "memory-db", platform::SecretBytes(32, 7)));
        const auto own_key = keys.read(kService, "memory-db");
        ASSERT_TRUE(own_key && *own_key);
        const std::filesystem::path marker = home.db_path().string() + ".factory-reset-pending";
        c.plant(marker);
        const auto planted = std::filesystem::symlink_status(marker).type();

        LogCapture logs;
        auto refused = Store::open(home.db_path(), keys);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, StoreOpenError::Kind::ForeignResetMarker);
        EXPECT_NE(refused.error().display().find("恢复出厂标记不认得，已原样留着"), std::string::npos)
            << refused.error().display();
        auto logged =
            logs.matching("[dbmigrate] 恢复出厂标记不认得，没按它删任何东西（原样留着，请人工查看）: path=" +
                          marker.string() + " ");
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].level, spdlog::level::err);
        EXPECT_EQ(std::filesystem::symlink_status(marker).type(), planted);
        EXPECT_EQ(keys.item_count(), 2u);
        auto kept_key = keys.read(kService, "memory-db");
        ASSERT_TRUE(kept_key && *kept_key);
        EXPECT_EQ(**kept_key, **own_key);
        EXPECT_EQ(db_file_state(home.db_path()), DbFileState::Encrypted);

        // Once a person took it away, the old memory opens as it was.
        std::filesystem::remove(marker);
        auto store = Store::open(home.db_path(), keys);
        ASSERT_TRUE(store) << store.error().display();
        EXPECT_EQ((*store)->meta().get_meta("k"), "old");
    }
}

// The self-test's copy writes its own base; that one is carried out, and only
// its key goes.
TEST(StoreOpen, AMarkerOfTheSelfTestsCopyDeletesOnlyTheCopysKey) {
    test::TempHome home;
    MemoryKeyStore keys;
    ASSERT_TRUE(Store::open(home.db_path(), keys));
    const std::string smoke_service = db_key_service_for(kRecoverySmokeKeyBase);
    ASSERT_TRUE(keys.add(smoke_service, "memory-db", platform::SecretBytes(32, 7)));
    ASSERT_TRUE(write_factory_reset_marker(home.db_path(), kRecoverySmokeKeyBase));
    auto store = Store::open(home.db_path(), keys);
    ASSERT_TRUE(store) << store.error().display();
    EXPECT_FALSE(factory_reset_marker_exists(home.db_path()));
    auto smoke = keys.read(smoke_service, "memory-db");
    ASSERT_TRUE(smoke);
    EXPECT_FALSE(smoke->has_value());
    EXPECT_EQ(keys.item_count(), 1u);
}

TEST(StoreOpen, LibraryWithoutCipherIsRefused) {
    test::TempHome home;
    MemoryKeyStore keys;
    StoreOpenOptions options;
    options.cipher_version_query = "SELECT version FROM no_such_cipher";
    auto store = Store::open(home.db_path(), keys, options);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind, StoreOpenError::Kind::CipherBackendMissing);
    EXPECT_EQ(store.error().display(),
              "[storage/cipher-backend-missing] 缺少 SQLCipher 后端: PRAGMA cipher_version 为空 ⇒ 链接的不是 "
              "SQLCipher");
}

TEST(StoreOpen, SchemaFailureIsTheSqliteKind) {
    test::TempHome home;
    MemoryKeyStore keys;
    DbKey key = key_of(3);
    ASSERT_TRUE(keys.store(kService, "memory-db", secret_of(key)));
    // A view where a table is expected cannot take its index.
    make_encrypted_db(home.db_path(), key.bytes(), "CREATE VIEW messages AS SELECT 1 AS created_at;");
    auto store = Store::open(home.db_path(), keys);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind, StoreOpenError::Kind::Sqlite);
    EXPECT_TRUE(store.error().display().starts_with("[storage/sqlite] SQLite 错误: "));
}

TEST(StoreOpen, ConcurrentCallsAreSerialised) {
    test::TempStore temp;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                ASSERT_TRUE(temp.store().meta().set_meta(fmt::format("k{}_{}", t, i), "v"));
                EXPECT_EQ(temp.store().meta().get_meta(fmt::format("k{}_{}", t, i)), "v");
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(count_of(temp.store(), "SELECT COUNT(*) FROM meta"), 200);
}

}  // namespace
}  // namespace orvane::storage
