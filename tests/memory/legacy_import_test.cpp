#include "memory/legacy_import.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "memory_fixture.h"
#include "storage/store_messages.h"
#include "storage/store_meta.h"
#include "storage/store_profile.h"
#include "support/captured_log.h"

namespace orvane::memory {
namespace {

namespace fs = std::filesystem;
using testing::kNow;
using testing::kPersona;

class LegacyImportTest : public testing::MemoryStoreTest {
protected:
    fs::path data_dir() { return temp_.home().data_dir(); }
    fs::path file() { return data_dir() / "memory.json"; }
    void write(std::string_view text) {
        fs::create_directories(data_dir());
        std::ofstream(file(), std::ios::binary) << text;
    }
    std::int64_t count(std::string_view table) {
        auto n = store_.with_connection([&](storage::sql::Connection& c) {
            return storage::sql::query_int64(c, fmt::format("SELECT COUNT(*) FROM {}", table));
        });
        EXPECT_TRUE(n);
        return n ? *n : -1;
    }
};

constexpr std::string_view kFile =
    R"({"history":[{"role":"system","content":"s"},{"content":"你好呀"},{"role":"assistant","content":""},5],)"
    R"("facts":["  喜欢猫 ",""],"version":2})";

TEST_F(LegacyImportTest, ImportsOnceAndShredsThePlainFile) {
    const std::int64_t before = message("assistant", "earlier", kNow - 10);
    write(kFile);
    test::CapturedLog log;
    EXPECT_EQ(import_legacy_memory(store_, kPersona, data_dir()), LegacyImport::Imported);
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(log.lines_with("[memory] 旧 memory.json 已入库并销毁明文（历史 4 条 / 事实 2 条）").size(), 1U)
        << log.text();

    auto messages = *store_.messages().messages_since(kPersona, 0);
    ASSERT_EQ(messages.size(), 2U);
    EXPECT_EQ(messages[0].id, before);
    EXPECT_EQ(messages[1].role, "user");
    EXPECT_EQ(messages[1].content, "你好呀");
    EXPECT_EQ(messages[1].channel, "wechat");
    EXPECT_EQ(messages[1].created_at, kNow);
    auto impressions = *store_.profile().list_impressions(kPersona);
    ASSERT_EQ(impressions.size(), 1U);
    EXPECT_EQ(impressions[0].text, "喜欢猫");
    EXPECT_EQ(store_.meta().get_meta(storage::kLegacyImportMetaKey), legacy_file_fingerprint(kFile));

    // Nothing left: the next start does nothing and logs nothing.
    test::CapturedLog quiet;
    EXPECT_EQ(import_legacy_memory(store_, kPersona, data_dir()), LegacyImport::NoFile);
    EXPECT_TRUE(quiet.lines().empty());
}

TEST_F(LegacyImportTest, AFileLeftByAFailedShredIsShreddedNotImportedAgain) {
    write(kFile);
    ASSERT_EQ(import_legacy_memory(store_, kPersona, data_dir()), LegacyImport::Imported);
    write(kFile);  // as if the destruction had failed
    EXPECT_EQ(import_legacy_memory(store_, kPersona, data_dir()), LegacyImport::ShreddedImported);
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(count("messages"), 1);

    // A different file later is a new import.
    write(R"({"history":[{"role":"user","content":"又来了"}]})");
    EXPECT_EQ(import_legacy_memory(store_, kPersona, data_dir()), LegacyImport::Imported);
    EXPECT_EQ(count("messages"), 2);
}

TEST_F(LegacyImportTest, AFailedImportWritesNothingAndKeepsTheFile) {
    sql("CREATE TRIGGER refuse BEFORE INSERT ON impressions BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    write(kFile);
    test::CapturedLog log;
    EXPECT_EQ(import_legacy_memory(store_, kPersona, data_dir()), LegacyImport::ImportFailed);
    EXPECT_EQ(log.lines_with("[memory] 旧 memory.json 迁移失败，保留原文件：").size(), 1U) << log.text();
    EXPECT_TRUE(fs::exists(file()));
    EXPECT_EQ(count("messages"), 0);
    EXPECT_FALSE(store_.meta().get_meta(storage::kLegacyImportMetaKey));

    sql("DROP TRIGGER refuse;");
    EXPECT_EQ(import_legacy_memory(store_, kPersona, data_dir()), LegacyImport::Imported);
    EXPECT_EQ(count("messages"), 1);
    EXPECT_EQ(count("impressions"), 1);
}

TEST_F(LegacyImportTest, MalformedFilesStayEmptyOnesGo) {
    struct Case {
        std::string text;
        LegacyImport outcome;
    };
    const std::vector<Case> cases = {
        {"not json", LegacyImport::Unreadable},
        {R"({"facts":[1]})", LegacyImport::Unreadable},
        {R"({"history":{}})", LegacyImport::Unreadable},
        {"[]", LegacyImport::Unreadable},
        {"{\"facts\":[\"\xff\"]}", LegacyImport::Unreadable},
        {"{}", LegacyImport::Imported},
        {R"({"history":[],"facts":[]})", LegacyImport::Imported},
    };
    for (const auto& c : cases) {
        write(c.text);
        EXPECT_EQ(import_legacy_memory(store_, kPersona, data_dir()), c.outcome) << c.text;
        EXPECT_EQ(fs::exists(file()), c.outcome == LegacyImport::Unreadable) << c.text;
        fs::remove(file());
    }
    EXPECT_EQ(count("messages"), 0);
    EXPECT_EQ(count("impressions"), 0);
    EXPECT_EQ(count("sessions"), 0);
}

}  // namespace
}  // namespace orvane::memory
