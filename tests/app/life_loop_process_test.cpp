// The real program's life loop: its first pass 30 s after the start, under
// the test session's display and window manager, against the fake gateway.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "app/child_process.h"
#include "character/persona_catalogue.h"
#include "platform/posix/file_key_store.h"
#include "storage/records/day_plans.h"
#include "storage/store.h"
#include "storage/store_meta.h"
#include "storage/store_plans.h"
#include "support/fake_gateway.h"
#include "support/store_seed.h"
#include "util/clock.h"
#include "util/local_dates.h"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LifeLoopProgram : public ::testing::Test {
protected:
    void SetUp() override {
        binary_ = orvane_binary();
        if (binary_.empty()) {
            GTEST_SKIP() << "this build has no orvane program";
        }
        if (std::getenv("DISPLAY") == nullptr) {
            GTEST_SKIP() << "needs an X display (tests/support/in-test-session)";
        }
        fs::create_directories(home_.path() / "run");
        fs::permissions(home_.path() / "run", fs::perms::owner_all);
        fs::create_directories(home_.path() / "work");
    }

    std::shared_ptr<storage::Store> open_store() {
        const fs::path data = home_.path() / ".local/share/com.orvane.app";
        fs::create_directories(data);
        fs::permissions(data, fs::perms::owner_all);
        platform::FileKeyStore keys(home_.path() / ".config/com.orvane.app/keystore");
        auto store = storage::Store::open(storage::Store::db_path_in(data), keys);
        EXPECT_TRUE(store) << store.error().display();
        return store ? *store : nullptr;
    }

    // The program against the gateway, with a page script that resolves with
    // "<prefix> <payload>" at the first page event of that name.
    std::unique_ptr<Child> start_listening(const FakeGateway& gateway, std::string_view event,
                                           std::string_view prefix) {
        const fs::path script = home_.path() / "listen.js";
        std::ofstream(script) << "return await new Promise((resolve) => {"
                                 " window.__ORVANE__.listen('"
                              << event << "', (e) => resolve('" << prefix
                              << " ' + JSON.stringify(e.payload))); });";
        return std::make_unique<Child>(
            binary_,
            program_environment(home_.path(), {"GATEWAY_BASE_URL=" + gateway.base_url(), "ORVANE_DEBUG=1",
                                               "ORVANE_DEBUG_PAGE_SCRIPT=" + script.string()}),
            home_.path() / "program.out", home_.path() / "work");
    }

    fs::path binary_;
    TempDir home_;
};

// A fresh home with an unread message and no plan for today: the first pass
// asks the planner at once, and the message is answered soon after, not
// after six holds of a minute.
TEST_F(LifeLoopProgram, TheFirstPassPlansTheDayAndTheWaitingMessageIsAnswered) {
    const std::string persona(character::builtin_persona_entries().front().id);
    const std::int64_t now = util::now_secs();
    const std::string today = util::local_date_string(now);
    const std::string old_day = util::local_date_string(now - 5 * 86'400);
    {
        auto store = open_store();
        ASSERT_TRUE(store);
        test::add_message(*store, persona, "user", "你在干嘛呀", now - 5);
        ASSERT_TRUE(
            store->plans().upsert_schedule_day(persona, old_day, {storage::new_planned_intent(9, "旧日程")}));
    }
    FakeGateway gateway;
    gateway.require_documented_requests();
    gateway.on("/v1/replan", FakeReply::json({{"intents", {{{"start_hour", 0}, {"text", "在家画画"}}}}}));
    gateway.on("/v1/chat", FakeReply::json({{"content", "在画画呢"}}));
    auto child = start_listening(gateway, "companion-away", "away");
    Child& program = *child;
    ASSERT_TRUE(program.wait_for_output("[app] set-up finished", 15s)) << program.output();
    const auto set_up = std::chrono::steady_clock::now();

    // The user wrote today: step 6 leaves the greeting to the chat.
    ASSERT_TRUE(program.wait_for_output("[startup] 气泡让位（今天已聊过天）", 60s)) << program.output();
    // No pass before its 30 s.
    EXPECT_GE(std::chrono::steady_clock::now() - set_up, 25s);
    const std::string first = program.output();
    EXPECT_NE(first.find("[env] 桌面感知: (启动) → "), std::string::npos) << first;
    EXPECT_NE(first.find("[schedule] 清理 3 天前日程 1 条"), std::string::npos) << first;
    ASSERT_TRUE(program.wait_for_output("[schedule] 今日日程（1 项）", 30s)) << program.output();
    ASSERT_TRUE(program.wait_for_output("[read] " + persona + " 本轮结束：delivered", 60s))
        << program.output();
    EXPECT_LT(std::chrono::steady_clock::now() - set_up, 100s);
    ASSERT_TRUE(
        program.wait_for_output(R"([debug] 页面脚本结果: "away {\"away\":false,\"note\":\"\"}")", 30s))
        << program.output();

    program.signal(SIGTERM);
    auto status = program.wait_for(15s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << program.output();
    EXPECT_EQ(gateway.requests_to("/v1/replan").size(), 1u);

    auto store = open_store();
    ASSERT_TRUE(store);
    auto plan = store->plans().get_schedule_day(persona, today);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->front().text, "在家画画");
    EXPECT_FALSE(store->plans().get_schedule_day(persona, old_day));
    auto last_seen = store->meta().get_meta("last_seen");
    ASSERT_TRUE(last_seen);
    EXPECT_GE(std::stoll(*last_seen), now);
}

// A plan with a slot in force: the first pass's mood step tells the
// companion page what she is doing, and says so in the log.
TEST_F(LifeLoopProgram, TheFirstPassTellsTheCompanionPageHerActivity) {
    const std::string persona(character::builtin_persona_entries().front().id);
    const std::int64_t now = util::now_secs();
    {
        auto store = open_store();
        ASSERT_TRUE(store);
        storage::Intent slot = storage::new_planned_intent(0, "在桌前画稿");
        slot.clip = "desk_work";
        ASSERT_TRUE(store->plans().upsert_schedule_day(persona, util::local_date_string(now), {slot}));
    }
    FakeGateway gateway;
    gateway.require_documented_requests();
    auto child = start_listening(gateway, "companion-activity", "activity");
    Child& program = *child;
    ASSERT_TRUE(program.wait_for_output("[app] set-up finished", 15s)) << program.output();
    ASSERT_TRUE(program.wait_for_output(
        R"([activity] 状态切换 → direct|desk_work（clip="desk_work" semantic=true）当前="在桌前画稿")", 60s))
        << program.output();
    ASSERT_TRUE(program.wait_for_output(
        R"([debug] 页面脚本结果: "activity {\"clip\":\"desk_work\",\"semantic\":true,\"persona_id\":\")" +
            persona + R"(\"}")",
        30s))
        << program.output();
    EXPECT_NE(program.output().find("[mood] 切换 → "), std::string::npos) << program.output();

    program.signal(SIGTERM);
    auto status = program.wait_for(15s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << program.output();
}

}  // namespace
}  // namespace orvane::test
