#include "app/setup.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/captured_log.h"
#include "support/temp_dir.h"
#include "util/result.h"

namespace orvane::app {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(Versions, CompareNumberByNumber) {
    struct Case {
        const char* left;
        const char* right;
        std::strong_ordering expected;
    };
    const std::vector<Case> cases = {
        {"0.1.0", "0.1.0", std::strong_ordering::equal},
        {"0.1", "0.1.0", std::strong_ordering::equal},
        {"0.2.0", "0.1.9", std::strong_ordering::greater},
        {"0.1.10", "0.1.9", std::strong_ordering::greater},
        {"1.0.0", "0.99.99", std::strong_ordering::greater},
        {"0.1.0.1", "0.1.0", std::strong_ordering::greater},
        {"0.0.9", "0.1", std::strong_ordering::less},
        {"0.1.3-beta", "0.1.3", std::strong_ordering::equal},
        {"x.1", "0.1", std::strong_ordering::equal},
        {"", "0", std::strong_ordering::equal},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compare_versions(c.left, c.right), c.expected) << c.left << " vs " << c.right;
    }
}

// The update subsystem as a test double: settings from a map, a package
// folder in a temporary directory, and a record of what was asked.
class FakeUpdates final : public UpdateServices {
public:
    std::map<std::string, nlohmann::json> settings;
    fs::path package_dir;
    bool tasks_start = true;
    int cleared = 0;
    std::optional<UpdateBookkeeping> stored;
    std::vector<std::string> started;

    std::optional<nlohmann::json> settings_value(std::string_view key) override {
        auto found = settings.find(std::string(key));
        return found == settings.end() ? std::nullopt : std::optional(found->second);
    }
    std::optional<std::string> settings_string(std::string_view key) override {
        auto value = settings_value(key);
        return value && value->is_string() ? std::optional(value->get<std::string>()) : std::nullopt;
    }
    util::Result<fs::path, SeamError> update_cache_dir(const fs::path&, std::string_view version) override {
        return package_dir / (std::string(version) + ".tar.gz");
    }
    util::Result<void, SeamError> clear_pending_update() override {
        ++cleared;
        return {};
    }
    util::Result<void, SeamError> store_update_state(const UpdateBookkeeping& bookkeeping) override {
        stored = bookkeeping;
        return {};
    }
    util::Result<void, SeamError> start_update_loop() override { return start("loop"); }
    util::Result<void, SeamError> start_apply_pending_update() override { return start("apply"); }

private:
    util::Result<void, SeamError> start(std::string name) {
        if (!tasks_start) {
            return std::unexpected(SeamError{"refused"});
        }
        started.push_back(std::move(name));
        return {};
    }
};

class UpdateBookkeepingTest : public ::testing::Test {
protected:
    void SetUp() override { updates_.package_dir = dir_.path(); }

    // "<level> <text>" per line.
    std::vector<std::string> lines() const {
        std::vector<std::string> formatted;
        for (const auto& line : log_.lines()) {
            formatted.push_back(std::string(spdlog::level::to_string_view(line.level).data(),
                                            spdlog::level::to_string_view(line.level).size()) +
                                " " + line.text);
        }
        return formatted;
    }

    UpdateBookkeeping read(std::string_view running = "0.3.0") {
        return read_update_bookkeeping(updates_, running, dir_.path());
    }

    TempDir dir_;
    FakeUpdates updates_;
    test::CapturedLog log_;
};

TEST_F(UpdateBookkeepingTest, EnabledUnlessStoredAsFalse) {
    EXPECT_TRUE(read().enabled);
    updates_.settings["auto_update_enabled"] = "false";
    EXPECT_TRUE(read().enabled);
    updates_.settings["auto_update_enabled"] = 0;
    EXPECT_TRUE(read().enabled);
    updates_.settings["auto_update_enabled"] = false;
    EXPECT_FALSE(read().enabled);
    updates_.settings["update_skipped_version"] = "0.4.0";
    EXPECT_EQ(read().skipped_version, "0.4.0");
}

TEST_F(UpdateBookkeepingTest, StalePendingVersionIsCleared) {
    for (const char* stale : {"0.3.0", "0.2.9"}) {
        updates_.settings["update_pending_version"] = stale;
        UpdateBookkeeping result = read();
        EXPECT_FALSE(result.pending_version);
        ASSERT_FALSE(lines().empty());
        EXPECT_EQ(lines().back(),
                  fmt::format("info [update] 清理陈旧待应用记账 {}（当前运行 0.3.0，已不再更新）", stale));
    }
    EXPECT_EQ(updates_.cleared, 2);
}

TEST_F(UpdateBookkeepingTest, NewerPendingVersionIsKeptOnlyWithItsPackage) {
    updates_.settings["update_pending_version"] = "0.4.0";
    UpdateBookkeeping missing = read();
    EXPECT_FALSE(missing.pending_version);
    EXPECT_EQ(updates_.cleared, 0) << "the apply task clears it, not the set-up";

    fs::create_directory(dir_.path() / "0.4.0.tar.gz");
    EXPECT_FALSE(read().pending_version) << "a directory is not a package";
    fs::remove(dir_.path() / "0.4.0.tar.gz");
    { std::ofstream(dir_.path() / "0.4.0.tar.gz") << "package"; }
    UpdateBookkeeping kept = read();
    EXPECT_EQ(kept.pending_version, "0.4.0");
    EXPECT_EQ(kept.phase, "ready");
    EXPECT_EQ(kept.progress, 100);
    EXPECT_TRUE(lines().empty());
}

TEST_F(UpdateBookkeepingTest, StoresThenStartsBothTasksWithTheirLogLines) {
    UpdateBookkeeping bookkeeping;
    bookkeeping.enabled = false;
    bookkeeping.pending_version = "0.4.0";
    start_update_bookkeeping(updates_, bookkeeping);
    ASSERT_TRUE(updates_.stored);
    EXPECT_EQ(updates_.stored->pending_version, "0.4.0");
    EXPECT_EQ(updates_.started, (std::vector<std::string>{"loop", "apply"}));
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "info [update] 本机已有待应用的更新 0.4.0，等待重启",
                           "info [update] 后台更新任务已启动（首次 30~90s 随机延迟，之后每 6h，当前关闭）",
                       }));
}

TEST_F(UpdateBookkeepingTest, ATaskThatDoesNotStartIsAnErrorNotAStartedLine) {
    updates_.tasks_start = false;
    start_update_bookkeeping(updates_, UpdateBookkeeping{});
    for (const auto& line : lines()) {
        EXPECT_EQ(line.find("已启动"), std::string::npos) << line;
    }
    ASSERT_EQ(lines().size(), 2u);
    EXPECT_TRUE(lines()[0].starts_with("error [update]"));
    EXPECT_TRUE(lines()[1].starts_with("error [update]"));
}

}  // namespace
}  // namespace orvane::app
