#include "app/logging.h"

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "app/child_process.h"

namespace orvane::app {
namespace {

namespace fs = std::filesystem;
using test::file_mode;
using test::TempDir;

struct LevelCase {
    const char* orvane_debug;
    const char* log_filter;
    spdlog::level::level_enum expected;
};

TEST(LogLevel, FollowsDebugFlagThenFilterSubstring) {
    const std::vector<LevelCase> cases = {
        {nullptr, nullptr, spdlog::level::info},
        {"1", nullptr, spdlog::level::debug},
        {"true", nullptr, spdlog::level::info},
        {" 1", nullptr, spdlog::level::info},
        {"1 ", nullptr, spdlog::level::info},
        {"", nullptr, spdlog::level::info},
        {nullptr, "app=DEBUG", spdlog::level::debug},
        {nullptr, "DeBuG", spdlog::level::debug},
        {nullptr, "warn,orvane::store=debug", spdlog::level::debug},
        {nullptr, "info", spdlog::level::info},
        {nullptr, "deb ug", spdlog::level::info},
        {"0", "debug", spdlog::level::debug},
        {"true", "trace", spdlog::level::info},
        // Not valid text: the filter does not count.
        {nullptr,
         "\xff"
         "debug",
         spdlog::level::info},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(log_level_for(c.orvane_debug, c.log_filter), c.expected)
            << "ORVANE_DEBUG=" << (c.orvane_debug ? c.orvane_debug : "(unset)")
            << " ORVANE_LOG=" << (c.log_filter ? c.log_filter : "(unset)");
    }
}

TEST(LogLevel, ReadsTheProcessEnvironment) {
    unsetenv("ORVANE_DEBUG");
    setenv("ORVANE_LOG", "app=DEBUG", 1);
    EXPECT_EQ(log_level_from_environment(), spdlog::level::debug);
    setenv("ORVANE_LOG", "info", 1);
    EXPECT_EQ(log_level_from_environment(), spdlog::level::info);
    setenv("ORVANE_DEBUG", "1", 1);
    EXPECT_EQ(log_level_from_environment(), spdlog::level::debug);
    unsetenv("ORVANE_DEBUG");
    unsetenv("ORVANE_LOG");
}

TEST(LogFile, RotatesAtTheLimitKeepingThreePrivateFiles) {
    TempDir home;
    fs::path dir = home.path() / "state" / "logs";
    mode_t previous_umask = umask(022);
    auto built = build_logger(dir, spdlog::level::info);
    ASSERT_TRUE(built.file.has_value()) << built.file.error().message;

    const std::string payload(1000, 'x');
    // About 3.5 times the limit: two rotations and a third rotated copy dropped.
    for (int i = 0; i < 36'000; ++i) {
        built.logger->info("[test] {} {}", i, payload);
    }
    built.logger->flush();
    built.logger.reset();
    umask(previous_umask);

    EXPECT_EQ(file_mode(dir), 0700u);
    std::vector<fs::path> kept = {dir / "Orvane.log", dir / "Orvane.1.log", dir / "Orvane.2.log"};
    for (const auto& file : kept) {
        ASSERT_TRUE(fs::exists(file)) << file;
        EXPECT_EQ(file_mode(file), 0600u) << file;
        EXPECT_LE(fs::file_size(file), kLogFileSizeLimit) << file;
    }
    EXPECT_GT(fs::file_size(dir / "Orvane.1.log"), kLogFileSizeLimit - 2 * payload.size());
    EXPECT_FALSE(fs::exists(dir / "Orvane.3.log"));
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) {
        ++files;
    }
    EXPECT_EQ(files, kLogFilesKept);
    // The newest lines are in Orvane.log.
    EXPECT_NE(test::read_file(dir / "Orvane.log").find("[test] 35999 "), std::string::npos);
}

TEST(LogFile, AnUnwritableDirectoryLeavesTheOtherSinks) {
    TempDir home;
    fs::path blocker = home.path() / "not-a-dir";
    { std::ofstream(blocker) << "x"; }
    auto built = build_logger(blocker / "logs", spdlog::level::info);
    ASSERT_FALSE(built.file.has_value());
    EXPECT_EQ(built.file.error().path, blocker / "logs");
    ASSERT_NE(built.logger, nullptr);
    EXPECT_EQ(built.logger->sinks().size(), 2u);
}

// A logs folder that is a link leads to someone else's folder: the log is
// written to the other sinks only, and that folder keeps its mode and files.
TEST(LogFile, ALogsFolderThatIsALinkIsRefusedAndWhatItLeadsToKept) {
    TempDir home;
    const fs::path theirs = home.path() / "theirs";
    fs::create_directories(theirs);
    ::chmod(theirs.c_str(), 0755);
    { std::ofstream(theirs / "notes.txt") << "their notes"; }
    ::chmod((theirs / "notes.txt").c_str(), 0644);
    const fs::path dir = home.path() / "state" / "logs";
    fs::create_directories(dir.parent_path());
    fs::create_directory_symlink(theirs, dir);

    auto built = build_logger(dir, spdlog::level::info);
    ASSERT_FALSE(built.file.has_value());
    EXPECT_EQ(built.file.error().path, dir);
    EXPECT_EQ(built.file.error().message,
              "is a symbolic link where a folder of the program's own belongs, not followed");
    EXPECT_EQ(built.logger->sinks().size(), 2u);
    built.logger->warn("[test] ours");
    built.logger->flush();
    built.logger.reset();
    EXPECT_EQ(file_mode(theirs), 0755u);
    EXPECT_EQ(file_mode(theirs / "notes.txt"), 0644u);
    EXPECT_EQ(test::read_file(theirs / "notes.txt"), "their notes");
    EXPECT_FALSE(fs::exists(theirs / "Orvane.log"));
    EXPECT_TRUE(fs::is_symlink(dir));
}

// What is planted at the log's name is replaced by a file of its own: the
// log is never written through a link or another name, nor waits on a FIFO.
TEST(LogFile, APlantedLogNameIsReplacedAndNothingElseWritten) {
    const struct {
        const char* what;
        void (*plant)(const fs::path& log, const fs::path& theirs);
    } cases[] = {
        {"a hard link",
         [](const fs::path& log, const fs::path& theirs) { fs::create_hard_link(theirs, log); }},
        {"a link", [](const fs::path& log, const fs::path& theirs) { fs::create_symlink(theirs, log); }},
        {"a FIFO", [](const fs::path& log, const fs::path&) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir home;
        const fs::path dir = home.path() / "logs";
        const fs::path theirs = home.path() / "theirs";
        fs::create_directories(dir);
        { std::ofstream(theirs) << "their file"; }
        c.plant(dir / "Orvane.log", theirs);
        auto built = build_logger(dir, spdlog::level::info);
        ASSERT_TRUE(built.file.has_value()) << built.file.error().message;
        built.logger->warn("[test] ours");
        built.logger->flush();
        built.logger.reset();
        EXPECT_EQ(test::read_file(theirs), "their file");
        EXPECT_EQ(fs::hard_link_count(theirs), 1u);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "Orvane.log")));
        EXPECT_NE(test::read_file(dir / "Orvane.log").find("[test] ours"), std::string::npos);
    }
}

TEST(PageForward, ForwardsRecordsThatPassTheLevelWithoutLooping) {
    TempDir home;
    auto built = build_logger(home.path(), spdlog::level::info);
    std::vector<std::pair<spdlog::level::level_enum, std::string>> seen;
    auto logger = built.logger;
    set_page_log_hook([&](spdlog::level::level_enum level, std::string_view line) {
        seen.emplace_back(level, std::string(line));
        // Logging from the hook must not come back into it.
        logger->warn("[test] from the hook");
    });
    logger->info("[test] shown");
    logger->debug("[test] below the level");
    set_page_log_hook(nullptr);
    logger->info("[test] after the hook is gone");

    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, spdlog::level::info);
    EXPECT_TRUE(seen[0].second.ends_with("[info] [test] shown")) << seen[0].second;
}

}  // namespace
}  // namespace orvane::app
