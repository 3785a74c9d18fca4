// A week of life-loop passes, driven directly against the scripted clock,
// seeded draws and the fake gateway: her body, illness, drives and money
// stay consistent and no daily event is written twice.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <random>

#include "character/body.h"
#include "character/economy.h"
#include "character/event_bus.h"
#include "character/illness.h"
#include "character/mind/drive.h"
#include "life/economy_day.h"
#include "life/life_loop.h"
#include "reply/promise_round.h"
#include "storage/store.h"
#include "storage/store_events.h"
#include "storage/store_meta.h"
#include "storage/store_money.h"
#include "storage/store_promises.h"
#include "support/recording_outlet.h"
#include "support/scoped_tz.h"
#include "support/store_seed.h"
#include "support/tool_harness.h"
#include "util/clock.h"
#include "util/local_dates.h"
#include "util/random.h"

namespace orvane::life {
namespace {

using test::FakeReply;
using test::utc;

class LifeWeek : public ::testing::Test {
protected:
    LifeWeek() {
        persona.economic_profile = character::EconomicProfile{};
        auto& profile = *persona.economic_profile;
        profile.income.mode = "salary";
        profile.income.salary_day = 1;
        profile.income.salary_amount = {2800, 3200};
        profile.expense = {.rent_day = 1, .rent = 1500, .daily_base = 40, .subscriptions_monthly = 25};
        profile.start_balance = 3000;
        now.set(start - 3600);
        character::ensure_account(store(), persona.id, profile);
        h.fake.on("/v1/chat", FakeReply::json({{"content", "说好的，来啦"}}));
        h.fake.on("/v1/misc", FakeReply::json({{"text", "[eat] 饿了，点个外卖"}}));
        h.fake.on("/v1/distill", FakeReply::json({{"text", "{\"hit\": false}"}}));

        services.store = h.temp.shared();
        services.persona = std::make_shared<character::PersonaState>();
        services.persona->persona = persona;
        services.companions = std::make_shared<character::CompanionStates>();
        services.expression = std::make_shared<expression::ExpressionHub>(expression::kDefaultEventMaxAge);
        services.runtime = runtime;
        services.rounds = std::make_shared<const character::RoundServices>(
            character::RoundServices{h.gateway, h.pages, *runtime, [](const character::ContextRequest&) {
                                         return character::ContextTexts{"人设", "此刻", "【时间】现在"};
                                     }});
        reply::PromiseRoundServices rounds{app, h.temp.shared(), [this] { return persona; }};
        rounds.sleep = [](std::chrono::milliseconds) {};
        services.promise_rounds = std::make_shared<const reply::PromiseRoundServices>(std::move(rounds));
        // The steps of other parts of her life stay out of this week.
        const LifeStep nothing = [](LifePass&) {};
        steps.update_desktop_context = steps.update_night_state = steps.offer_startup_greeting = nothing;
        steps.update_outings_and_away = steps.trigger_day_plan = steps.close_session_and_hand_off = nothing;
    }
    ~LifeWeek() override { runtime->stop(); }
    storage::Store& store() { return h.store(); }

    void pass(std::int64_t t) {
        now.set(t);
        run_life_pass(services, state, steps);
        runtime->run_on([] {});  // the pass's tasks have run before the clock moves on
    }

    test::ScopedTz tz{"UTC"};
    const std::int64_t start = utc(2026, 2, 27, 8);
    util::ScopedNow now{start};
    test::ToolHarness h;
    character::Persona persona = character::default_persona();
    tools::ToolApp app = h.app();
    std::mutex draw_mutex;
    std::mt19937_64 engine{7};
    util::ScopedRandom seeded{[this] {
        std::lock_guard lock(draw_mutex);
        return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
    }};
    std::shared_ptr<util::AsyncRuntime> runtime = std::make_shared<util::AsyncRuntime>(1);
    LifeServices services;
    LifeLoopState state;
    LifeSteps steps = default_life_steps();
};

TEST_F(LifeWeek, AWeekOfPassesLeavesBodyIllnessDrivesAndLedgerConsistent) {
    constexpr std::int64_t kStep = 20 * 60;
    constexpr std::int64_t kDay = 86'400;
    // A daily reminder from the second day, and the user up late on three nights.
    now.set(start);
    ASSERT_TRUE(store().promises().add_promise(persona.id, start + kDay + 12 * 3600, "提醒 TA 吃午饭",
                                               "wechat", "", "daily"));
    int late_messages = 0;
    for (std::int64_t t = start; t < start + 7 * kDay; t += kStep) {
        if (t % kDay == 20 * 60 && late_messages++ < 3) {
            const std::int64_t id =
                test::add_message(store(), persona.id, "user", "还在加班改稿", t - 5 * 60);
            ASSERT_TRUE(store().meta().set_meta("chat_read_" + persona.id, std::to_string(id)));
        }
        pass(t);
        const auto balance = store().money().get_balance(persona.id);
        ASSERT_TRUE(balance);
        ASSERT_GE(*balance, 0) << util::format_month_day_time(t);
    }

    auto mismatch = store().money().check_ledger_balance(persona.id);
    ASSERT_TRUE(mismatch);
    EXPECT_FALSE(*mismatch);
    const auto body = character::load_body_state(store(), persona.id);
    EXPECT_GE(body.hunger, 0);
    EXPECT_LE(body.hunger, 100);
    EXPECT_GE(body.sleep_debt, 0);
    EXPECT_LE(body.sleep_debt, 6);
    const auto illness = character::load_illness_state(store(), persona.id);
    EXPECT_GE(illness.severity, 0);
    EXPECT_LE(illness.severity, 1);
    for (auto id : character::kDriveIds) {
        EXPECT_GE(character::default_drive_tunings().entry(id).level, 0);
        EXPECT_LE(character::default_drive_tunings().entry(id).level, 1);
    }

    // The day's own events at most once a day; the month's once a month.
    auto events = store().events().recent_events(persona.id, 100'000);
    ASSERT_TRUE(events);
    std::map<std::string, int> per_day;
    std::map<std::string, int> per_month;
    int late_nights = 0;
    for (const auto& e : *events) {
        const std::string day = util::local_date_string(e.created_at);
        if (e.kind == "late_night" || e.kind == "illness_stage" || e.content == "昨天的伙食杂项" ||
            e.kind == "promise_kept") {
            EXPECT_EQ(++per_day[e.kind + "|" + e.content + "|" + day], 1)
                << e.kind << " " << e.content << " " << day;
        }
        if (e.content == "这个月的房租" || e.content == "各路订阅续费" || e.content == "工资到账了") {
            EXPECT_EQ(++per_month[e.content + "|" + day.substr(0, 7)], 1) << e.content << " " << day;
        }
        late_nights += e.kind == "late_night";
    }
    EXPECT_EQ(late_nights, 3);
    EXPECT_EQ(per_month["工资到账了|2026-03"], 1);
    // The reminder was kept on each of its six days.
    int kept = 0;
    for (const auto& [key, count] : per_day) {
        kept += key.starts_with("promise_kept|") ? count : 0;
    }
    EXPECT_EQ(kept, 6);
    EXPECT_EQ(store().meta().get_meta(economy_day_key(persona.id)), "2026-03-06");
}

}  // namespace
}  // namespace orvane::life
