// The real program: one instance per user, and the recovery self-test mode.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>

#include "app/child_process.h"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Program : public ::testing::Test {
protected:
    void SetUp() override {
        binary_ = orvane_binary();
        if (binary_.empty()) {
            GTEST_SKIP() << "this build has no orvane program";
        }
        fs::create_directories(home_.path() / "run");
        fs::permissions(home_.path() / "run", fs::perms::owner_all);
        fs::create_directories(home_.path() / "work");
    }

    std::vector<std::string> environment(std::vector<std::string> extra = {}) const {
        return program_environment(home_.path(), extra);
    }

    fs::path binary_;
    TempDir home_;
};

TEST_F(Program, SecondStartHandsOverAndExitsWithinASecond) {
    Child first(binary_, environment(), home_.path() / "first.out", home_.path() / "work");
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(first.wait_for_output("[app] set-up finished", 10s)) << first.output();

    auto begin = std::chrono::steady_clock::now();
    Child second(binary_, environment(), home_.path() / "second.out", home_.path() / "work");
    auto status = second.wait_for(1s);
    ASSERT_TRUE(status) << "the second start still runs after a second";
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << second.output();
    EXPECT_TRUE(first.wait_for_output("second launch handed over", 5s)) << first.output();
    // The second start opened nothing, not even the log: the start-up lines
    // in the file are the first instance's alone.
    std::string file_log = read_file(home_.path() / ".local/state/com.orvane.app/logs/Orvane.log");
    const std::string start_line = "[update] not built yet: the self-update plug-in";
    ASSERT_NE(file_log.find(start_line), std::string::npos) << file_log;
    EXPECT_EQ(file_log.find(start_line), file_log.rfind(start_line)) << file_log;

    first.signal(SIGTERM);
    auto first_status = first.wait_for(5s);
    ASSERT_TRUE(first_status);
    EXPECT_TRUE(WIFEXITED(*first_status) && WEXITSTATUS(*first_status) == 0) << first.output();
    EXPECT_FALSE(fs::exists(home_.path() / "run" / "com.orvane.app.sock"));

    // With the first gone, the next start is the first instance again.
    Child third(binary_, environment(), home_.path() / "third.out", home_.path() / "work");
    EXPECT_TRUE(third.wait_for_output("[app] set-up finished", 10s)) << third.output();
}

TEST_F(Program, RecoverySmokeModeStopsBeforeTheRestOfTheSetUp) {
    Child smoke(binary_, environment({"ORVANE_RECOVERY_SMOKE=1"}), home_.path() / "smoke.out",
                home_.path() / "work");
    auto status = smoke.wait_for(10s);
    ASSERT_TRUE(status) << smoke.output();
    // The self-test itself is not built yet: the mode ends with a failure.
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1) << smoke.output();
    std::string output = smoke.output();
    EXPECT_NE(output.find("[storage] recovery self-test not run"), std::string::npos) << output;
    EXPECT_EQ(output.find("[update]"), output.find("[update] not built yet: the self-update plug-in"))
        << "no update bookkeeping in the self-test mode";
    EXPECT_FALSE(fs::exists(home_.path() / ".local/share/com.orvane.app/memory.db"));
}

TEST_F(Program, OnlyAnExactOneTurnsOnTheSmokeMode) {
    Child normal(binary_, environment({"ORVANE_RECOVERY_SMOKE=true"}), home_.path() / "normal.out",
                 home_.path() / "work");
    EXPECT_TRUE(normal.wait_for_output("[app] set-up finished", 10s)) << normal.output();
    normal.signal(SIGINT);
    auto status = normal.wait_for(5s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST_F(Program, StalePendingUpdateInTheSettingsFileIsCleared) {
    fs::path data = home_.path() / ".local/share/com.orvane.app";
    fs::create_directories(data);
    std::ofstream(data / "settings.json")
        << R"({"update_pending_version": "0.2.5", "auto_update_enabled": false})";
    Child program(binary_, environment(), home_.path() / "program.out", home_.path() / "work");
    EXPECT_TRUE(program.wait_for_output("[app] set-up finished", 10s)) << program.output();
    std::string output = program.output();
    EXPECT_NE(output.find("[info] [update] 清理陈旧待应用记账 0.2.5（当前运行 0.2.5，已不再更新）"),
              std::string::npos)
        << output;
}

TEST_F(Program, DotenvFillsOnlyVariablesNotSetAlready) {
    // A .env one level up from the working directory turns on the smoke mode...
    std::ofstream(home_.path() / ".env") << "# start-up switches\nexport ORVANE_RECOVERY_SMOKE=\"1\"\n";
    Child from_file(binary_, environment(), home_.path() / "file.out", home_.path() / "work");
    auto status = from_file.wait_for(10s);
    ASSERT_TRUE(status) << from_file.output();
    EXPECT_EQ(WEXITSTATUS(*status), 1) << from_file.output();

    // ...unless the environment already holds the variable.
    Child from_env(binary_, environment({"ORVANE_RECOVERY_SMOKE=0"}), home_.path() / "env.out",
                   home_.path() / "work");
    EXPECT_TRUE(from_env.wait_for_output("[app] set-up finished", 10s)) << from_env.output();
}

}  // namespace
}  // namespace orvane::test
