// Wiping the memory: factory reset, the in-place erase and the recovery self-test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "character/persona_catalogue.h"
#include "commands/command_fixture.h"
#include "commands/recovery.h"
#include "storage/db_files.h"
#include "storage/dbkey.h"
#include "storage/store_messages.h"
#include "storage/store_meta.h"
#include "storage/store_user_events.h"
#include "support/captured_log.h"
#include "support/store_seed.h"
#include "util/app_identity.h"

namespace orvane::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool has_key(platform::KeyStore& keys, std::string_view base) {
    auto read = storage::read_db_key(keys, storage::db_key_service_for(base));
    return read && read->has_value();
}

class FactoryReset : public ::testing::Test {
protected:
    void SetUp() override {
        test::add_message(f.store(), f.persona_id(), "user", "记得我", 1'780'000'000);
        ASSERT_TRUE(f.store().meta().set_meta("autostart", "1"));
        ASSERT_TRUE(f.store().user_events().upsert_scenario_anchor(
            f.persona_id(), "exam_kaoyan", "考研", std::nullopt, "stated", "说过", "", 1'780'000'000));
        write_file(data() / "images" / "a.png", "png");
        write_file(data() / "voice" / "1.wav", "wav");
        write_file(data() / "persona.json", "{}");
        write_file(data() / "settings.json", "{}");
        ASSERT_TRUE(has_key(f.temp.keys(), kAppIdentifier));
    }
    fs::path data() { return f.temp.home().data_dir(); }
    std::int64_t rows_left() {
        std::int64_t total = 0;
        for (std::string_view table : storage::Store::record_tables()) {
            auto count = f.store().with_connection([&](storage::sql::Connection& c) {
                return storage::sql::query_int64(c, "SELECT COUNT(*) FROM " + std::string(table));
            });
            EXPECT_TRUE(count) << table;
            total += count ? *count : 0;
        }
        return total;
    }

    test::CommandFixture f;
};

TEST_F(FactoryReset, OnlyTheChatWindowMayWipe) {
    for (const char* window : {"sticky-1-2", "main", "memory-recovery"}) {
        EXPECT_EQ(f.fails("factory_reset", json::object(), window),
                  std::string("command factory_reset not allowed from window ") + window);
    }
    EXPECT_GT(rows_left(), 0);
    EXPECT_TRUE(fs::exists(data() / "images" / "a.png"));
    EXPECT_EQ(f.restarts, 0);
}

TEST_F(FactoryReset, EmptiesEveryTableDropsKeyAndMediaAndRestarts) {
    test::CapturedLog log;
    EXPECT_TRUE(f.ok("factory_reset").is_null());
    EXPECT_EQ(rows_left(), 0);
    EXPECT_TRUE(storage::factory_reset_marker_exists(f.temp.db_path()));
    EXPECT_FALSE(has_key(f.temp.keys(), kAppIdentifier));
    EXPECT_FALSE(fs::exists(data() / "images"));
    EXPECT_FALSE(fs::exists(data() / "voice"));
    EXPECT_FALSE(fs::exists(data() / "persona.json"));
    EXPECT_TRUE(fs::exists(data() / "settings.json"));
    EXPECT_EQ(f.restarts, 1);
    EXPECT_EQ(log.lines_with("[factory-reset] 已清除 ").size(), 1u) << log.text();
}

TEST_F(FactoryReset, AKeyThatStaysIsReportedButTheProgramStillRestarts) {
    f.temp.keys().fail_with(platform::KeyStoreError{platform::KeyStoreError::Kind::Denied, "refused"});
    const std::string text = f.fails("factory_reset");
    f.temp.keys().fail_with(std::nullopt);
    EXPECT_TRUE(text.starts_with("数据已清空，但本机密钥未能销毁：")) << text;
    EXPECT_NE(text.find("[storage/key-unavailable]"), std::string::npos) << text;
    EXPECT_EQ(rows_left(), 0);
    EXPECT_TRUE(storage::factory_reset_marker_exists(f.temp.db_path()));
    EXPECT_EQ(f.restarts, 1);
}

// Whatever already holds the marker's place would not carry the reset out:
// the command fails before anything is gone, and the program runs on.
TEST_F(FactoryReset, SomethingAtTheMarkersPlaceFailsItAndDeletesNothing) {
    const fs::path marker = f.temp.db_path().string() + ".factory-reset-pending";
    const fs::path theirs = f.temp.home().root() / "theirs";
    const struct {
        const char* what;
        std::function<void()> plant;
        const char* reason;
        const char* shown;
    } cases[] = {
        {"a folder", [&] { fs::create_directory(marker); }, "is not a regular file", "一个文件夹"},
        {"a dangling link", [&] { fs::create_symlink(data() / "nowhere", marker); }, "is a symbolic link",
         "一个链接"},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(marker.c_str(), 0600), 0); }, "is not a regular file",
         "一个管道文件"},
        {"another program's marker", [&] { write_file(marker, "org.example.other"); }, "names no key",
         "一个内容不认得的文件"},
        {"a second name of a file saying its own base",
         [&] {
             write_file(theirs, std::string(kAppIdentifier));
             fs::create_hard_link(theirs, marker);
         },
         "has another name as well", "一个另有名字的文件（硬链接）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.plant();
        const auto planted = fs::symlink_status(marker).type();
        test::CapturedLog log;
        const std::string text = f.fails("factory_reset");
        EXPECT_EQ(text,
                  std::string("没有清空，什么都没删：数据目录里放恢复出厂标记的位置（memory.db.factory-reset-"
                              "pending）已经有") +
                      c.shown + "，不是 Orvane 留下的。把它挪走或删掉后再试一次就好，记忆都还在。");
        // The recovery window's erase gives the same answer and deletes nothing either.
        const auto erased = erase_store_in_place(data(), kAppIdentifier, &f.temp.keys());
        ASSERT_FALSE(erased);
        EXPECT_EQ(erased.error(), text);
        EXPECT_EQ(log.lines_with("[dbmigrate] 恢复出厂标记的位置已被占着，这次不清除: path=" +
                                 marker.string() + " 原因=")
                      .size(),
                  2u)
            << log.text();
        EXPECT_NE(log.text().find(c.reason), std::string::npos) << log.text();
        EXPECT_GT(rows_left(), 0);
        EXPECT_TRUE(has_key(f.temp.keys(), kAppIdentifier));
        EXPECT_TRUE(fs::exists(data() / "images" / "a.png"));
        EXPECT_TRUE(fs::exists(data() / "persona.json"));
        EXPECT_EQ(fs::symlink_status(marker).type(), planted);
        EXPECT_EQ(f.restarts, 0);
        fs::remove(marker);
    }
    EXPECT_EQ(read_all(theirs), kAppIdentifier);
}

TEST(EraseStoreInPlace, LeavesTheMarkerAndNoFilesEvenWhenTheKeyStays) {
    test::TempHome home;
    platform::MemoryKeyStore keys;
    {
        auto store = storage::Store::open(home.db_path(), keys);
        ASSERT_TRUE(store);
    }
    write_file(home.data_dir() / "voice" / "1.wav", "wav");
    write_file(home.data_dir() / "images" / "a.png", "png");
    keys.fail_with(platform::KeyStoreError{platform::KeyStoreError::Kind::Locked, "locked"});
    test::CapturedLog log;
    EXPECT_TRUE(erase_store_in_place(home.data_dir(), kAppIdentifier, &keys));
    keys.fail_with(std::nullopt);
    EXPECT_EQ(log.lines_with("[storage] 恢复模式：钥匙销毁两次失败").size(), 1u) << log.text();
    EXPECT_EQ(storage::db_file_state(home.db_path()), storage::DbFileState::Missing);
    EXPECT_TRUE(storage::factory_reset_marker_exists(home.db_path()));
    EXPECT_FALSE(fs::exists(home.data_dir() / "voice"));
    EXPECT_FALSE(fs::exists(home.data_dir() / "images"));
    EXPECT_TRUE(has_key(keys, kAppIdentifier));
}

class RecoverySelfTest : public ::testing::Test {
protected:
    void open_live() {
        auto store = storage::Store::open(home.db_path(), keys);
        ASSERT_TRUE(store);
        test::add_message(**store, character::builtin_persona_entries().front().id, "user", "旧记忆",
                          1'780'000'000);
    }
    std::vector<fs::path> work_dirs() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(home.data_dir())) {
            if (entry.path().filename().string().starts_with("com.orvane.recovery-smoke-")) {
                found.push_back(entry.path());
            }
        }
        return found;
    }

    test::TempHome home;
    platform::MemoryKeyStore keys;
    test::CapturedLog log;
};

TEST_F(RecoverySelfTest, PassesOnAHealthyStoreAndTouchesNeitherItNorItsKey) {
    open_live();
    const auto key_before = storage::read_db_key(keys, storage::db_key_service());
    ASSERT_TRUE(key_before && *key_before);

    EXPECT_EQ(run_recovery_self_test(home.db_path(), keys), 0) << log.text();
    EXPECT_EQ(log.lines_with("[storage] 恢复模式自测通过：旧记忆 1 条").size(), 1u) << log.text();
    {
        auto live = storage::Store::open(home.db_path(), keys);
        ASSERT_TRUE(live);
        EXPECT_EQ(*(*live)->messages().count_wechat_messages(character::builtin_persona_entries().front().id),
                  1);
    }
    auto key_after = storage::read_db_key(keys, storage::db_key_service());
    ASSERT_TRUE(key_after && *key_after);
    EXPECT_EQ(**key_after, **key_before);
    EXPECT_TRUE(work_dirs().empty());
}

TEST_F(RecoverySelfTest, DoesNotRunOnAMissingShortOrPlainDatabase) {
    fs::create_directories(home.data_dir());
    const struct {
        const char* name;
        std::optional<std::string> content;
    } cases[] = {
        {"Missing", std::nullopt},
        {"Empty", std::string("short")},
        {"Plaintext", std::string("SQLite format 3") + '\0' + std::string(100, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(home.db_path());
        if (c.content) {
            write_file(home.db_path(), *c.content);
        }
        EXPECT_EQ(run_recovery_self_test(home.db_path(), keys), 2);
        EXPECT_EQ(log.lines_with(std::string("当前库不是加密态（") + c.name + "）").size(), 1u) << log.text();
        EXPECT_TRUE(work_dirs().empty());
    }
    EXPECT_EQ(keys.item_count(), 0u);
}

TEST_F(RecoverySelfTest, ALinkPlantedInItsWorkDirectoryIsNotFollowed) {
    open_live();
    const fs::path victim = home.root() / "victim.txt";
    write_file(victim, "keep me");
    const int code = run_recovery_self_test(home.db_path(), keys, [&](const fs::path& work_dir) {
        EXPECT_EQ(fs::status(work_dir).permissions() & fs::perms::all, fs::perms::owner_all);
        fs::remove(work_dir / "memory.db");
        fs::create_symlink(victim, work_dir / "memory.db");
        fs::create_directory_symlink(home.root(), work_dir / "outside");
    });
    EXPECT_EQ(code, 0) << log.text();
    EXPECT_EQ(read_all(victim), "keep me");
    EXPECT_TRUE(fs::exists(home.db_path()));
    EXPECT_TRUE(work_dirs().empty());
}

}  // namespace
}  // namespace orvane::commands
