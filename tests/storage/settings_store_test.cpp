#include "storage/settings_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "support/captured_log.h"
#include "support/temp_dir.h"

namespace orvane::storage {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class SettingsStoreTest : public ::testing::Test {
protected:
    fs::path file() const { return data_dir_ / "settings.json"; }

    void write_file(const std::string& text, mode_t mode = 0644) {
        fs::create_directories(data_dir_);
        std::ofstream(file()) << text;
        ::chmod(file().c_str(), mode);
    }

    nlohmann::json read_file() const {
        std::ifstream in(file());
        std::stringstream text;
        text << in.rdbuf();
        return nlohmann::json::parse(text.str());
    }

    mode_t file_mode() const {
        struct stat info {};
        EXPECT_EQ(::stat(file().c_str(), &info), 0);
        return info.st_mode & 07777;
    }

    test::TempDir temp_{"orvane-settings"};
    fs::path root_ = temp_.path();
    fs::path data_dir_ = root_ / "data";
};

TEST_F(SettingsStoreTest, GetTrimsStringsAndReadsEverythingElseAsAbsent) {
    write_file(R"({"word": "  token  ", "blank": "   ", "number": 7, "flag": false, "empty": ""})");
    SettingsFile settings(data_dir_);
    EXPECT_EQ(settings_get(settings, "word"), "token");
    EXPECT_EQ(settings_get(settings, "blank"), std::nullopt);
    EXPECT_EQ(settings_get(settings, "number"), std::nullopt);
    EXPECT_EQ(settings_get(settings, "empty"), std::nullopt);
    EXPECT_EQ(settings_get(settings, "missing"), std::nullopt);
    // The raw readers: any JSON value, or any string untrimmed.
    EXPECT_EQ(settings_value(settings, "flag"), nlohmann::json(false));
    EXPECT_EQ(settings_string(settings, "word"), "  token  ");
    EXPECT_EQ(settings_string(settings, "flag"), std::nullopt);
}

TEST_F(SettingsStoreTest, SetStoresUnchangedSavesAtOnceAndMakesTheFilePrivate) {
    write_file(R"({"keep": 1})", 0644);
    SettingsFile settings(data_dir_);
    ASSERT_TRUE(settings_set(settings, "update_skipped_version", " 1.2.3 ").has_value());
    // Read straight from disk: the write did not wait for the autosave.
    EXPECT_EQ(read_file(), (nlohmann::json{{"keep", 1}, {"update_skipped_version", " 1.2.3 "}}));
    EXPECT_EQ(file_mode(), 0600u);
    EXPECT_EQ(settings_get(settings, "update_skipped_version"), "1.2.3");

    ASSERT_TRUE(settings_put(settings, "auto_update_enabled", false).has_value());
    ASSERT_TRUE(settings_remove(settings, "keep").has_value());
    EXPECT_EQ(read_file(),
              (nlohmann::json{{"auto_update_enabled", false}, {"update_skipped_version", " 1.2.3 "}}));
}

TEST_F(SettingsStoreTest, FirstWriteCreatesAPrivateDirectoryAndFile) {
    ::umask(0);  // a permissive umask must not leak into the modes
    SettingsFile settings(data_dir_);
    ASSERT_TRUE(settings_set(settings, "k", "v").has_value());
    ::umask(022);
    struct stat info {};
    ASSERT_EQ(::stat(data_dir_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(file_mode(), 0600u);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(data_dir_), fs::directory_iterator()), 1);
}

TEST_F(SettingsStoreTest, AnInvalidFileReadsAsDefaultsAndRefusesWrites) {
    for (const char* content : {"{not json", "[1, 2]", ""}) {
        write_file(content);
        test::CapturedLog log;
        SettingsFile settings(data_dir_);
        EXPECT_EQ(settings_value(settings, "auto_update_enabled"), std::nullopt) << content;
        EXPECT_EQ(settings_value(settings, "update_pending_version"), std::nullopt) << content;
        // Every reader tries again; the failure is told once.
        auto warned = log.lines_with("[settings] settings.json not used, defaults apply: ");
        ASSERT_EQ(warned.size(), 1u) << log.text();
        EXPECT_EQ(warned[0].level, spdlog::level::warn);
        auto written = settings_set(settings, "k", "v");
        ASSERT_FALSE(written.has_value()) << content;
        EXPECT_TRUE(written.error().starts_with("打开设置存储失败: ")) << written.error();
        // The bad file is left as it was: nothing the user had is overwritten.
        std::ifstream in(file());
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_EQ(text.str(), content);
    }
}

TEST_F(SettingsStoreTest, OnlyARegularFileIsReadAndNothingElseBlocks) {
    fs::create_directories(data_dir_);
    // A link to a regular file stays readable.
    std::ofstream(root_ / "elsewhere.json") << R"({"update_skipped_version": "9.9"})";
    fs::create_symlink(root_ / "elsewhere.json", file());
    {
        SettingsFile settings(data_dir_);
        EXPECT_EQ(settings_string(settings, "update_skipped_version"), "9.9");
    }
    fs::remove(file());

    // A FIFO would block open() and read() for good: it counts as unreadable,
    // and neither reading nor hardening waits on it.
    ASSERT_EQ(::mkfifo(file().c_str(), 0644), 0);
    test::CapturedLog log;
    SettingsFile settings(data_dir_);
    EXPECT_EQ(settings_value(settings, "auto_update_enabled"), std::nullopt);
    EXPECT_FALSE(settings_set(settings, "k", "v").has_value());
    harden_settings_file(settings);
    auto warned = log.lines_with("[settings] settings.json not used, defaults apply: ");
    ASSERT_EQ(warned.size(), 1u) << log.text();
    EXPECT_NE(warned[0].text.find("is not a regular file"), std::string::npos) << warned[0].text;
    struct stat info {};
    ASSERT_EQ(::lstat(file().c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0644u) << "only a regular file is hardened";
}

TEST_F(SettingsStoreTest, FailedSaveReportsAndKeepsTheValueInMemory) {
    SettingsFile settings(data_dir_);
    ASSERT_TRUE(settings.open().has_value());
    // The data directory's place is taken by a plain file: nothing can be written.
    fs::create_directories(root_);
    std::ofstream(data_dir_) << "x";
    auto written = settings_set(settings, "k", "v");
    ASSERT_FALSE(written.has_value());
    EXPECT_TRUE(written.error().starts_with("设置保存失败: ")) << written.error();
    EXPECT_EQ(settings_get(settings, "k"), "v");
}

TEST_F(SettingsStoreTest, AWriteTheReaderWouldRefuseIsRefusedAndTheOldFileKept) {
    SettingsFile settings(data_dir_);
    ASSERT_TRUE(settings_put(settings, "auto_update_enabled", false).has_value());
    // Just within the reader's 4 MiB, the whole file included; then just past it.
    const std::size_t room = 4 * 1024 * 1024 - read_file().dump(2).size() - 64;
    ASSERT_TRUE(settings_set(settings, "big", std::string(room, 'x')).has_value());
    auto refused = settings_set(settings, "big", std::string(room + 128, 'x'));
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("设置保存失败: ")) << refused.error();
    EXPECT_EQ(settings_string(settings, "big")->size(), room);

    // The refused value is not kept: the next write and the next start both work.
    ASSERT_TRUE(settings_set(settings, "big", "small").has_value());
    auto store = *settings.open();
    store->set("later", std::string(5 * 1024 * 1024, 'y'));
    EXPECT_FALSE(store->save().has_value());
    auto next_start = SettingsStore::load(file());
    ASSERT_TRUE(next_start.has_value()) << next_start.error();
    EXPECT_EQ((*next_start)->get("auto_update_enabled"), nlohmann::json(false));
    EXPECT_EQ((*next_start)->get("big"), nlohmann::json("small"));
}

TEST_F(SettingsStoreTest, ClearingTheDeviceTokenSavesAndHardensEvenWithoutTheKey) {
    write_file(R"({"device_token": "abc", "other": "x"})", 0644);
    SettingsFile settings(data_dir_);
    clear_settings_device_token(settings);
    EXPECT_EQ(read_file(), (nlohmann::json{{"other", "x"}}));
    EXPECT_EQ(file_mode(), 0600u);

    ::chmod(file().c_str(), 0644);
    clear_settings_device_token(settings);
    EXPECT_EQ(file_mode(), 0600u);
    EXPECT_EQ(read_file(), (nlohmann::json{{"other", "x"}}));
}

TEST_F(SettingsStoreTest, HardeningNeverFails) {
    SettingsFile nowhere{fs::path()};
    harden_settings_file(nowhere);
    SettingsFile missing(data_dir_);
    harden_settings_file(missing);
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SettingsStoreTest, ChangesAreSavedShortlyAfterABurstAndOnClose) {
    auto store = SettingsStore::load(file());
    ASSERT_TRUE(store.has_value());
    for (int i = 0; i < 5; ++i) {
        (*store)->set("n", i);
    }
    EXPECT_FALSE(fs::exists(file())) << "the autosave waits 100 ms after the last change";
    for (int i = 0; i < 200 && !fs::exists(file()); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(fs::exists(file()));
    EXPECT_EQ(read_file(), (nlohmann::json{{"n", 4}}));
    EXPECT_EQ(file_mode(), 0600u);

    (*store)->set("late", true);
    store->reset();  // closing writes what is still pending
    EXPECT_EQ(read_file(), (nlohmann::json{{"late", true}, {"n", 4}}));
}

TEST_F(SettingsStoreTest, ADeletedFileMeansDefaultsAtTheNextStart) {
    write_file(R"({"auto_update_enabled": false, "update_pending_version": "2.0.0"})");
    fs::remove(file());
    SettingsFile settings(data_dir_);
    EXPECT_EQ(settings_value(settings, "auto_update_enabled"), std::nullopt);
    EXPECT_EQ(settings_string(settings, "update_pending_version"), std::nullopt);
}

TEST_F(SettingsStoreTest, ConcurrentWritersLoseNothing) {
    SettingsFile settings(data_dir_);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&settings, t] {
            for (int i = 0; i < 10; ++i) {
                EXPECT_TRUE(settings_set(settings, "k" + std::to_string(t) + "_" + std::to_string(i), "v")
                                .has_value());
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    EXPECT_EQ(read_file().size(), 40u);
}

}  // namespace
}  // namespace orvane::storage
