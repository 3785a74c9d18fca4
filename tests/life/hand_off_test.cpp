#include <gtest/gtest.h>

#include "life/expression_hand_off.h"
#include "life/life_fixture.h"
#include "life/pruning.h"
#include "storage/raw_connection.h"
#include "storage/records/day_plans.h"
#include "storage/store_ledgers.h"
#include "storage/store_messages.h"
#include "storage/store_meta.h"
#include "storage/store_plans.h"
#include "storage/store_trips.h"
#include "support/captured_log.h"
#include "support/store_seed.h"

namespace orvane::life {
namespace {

using Kind = expression::ExpressionEventKind;
using storage::Intent;

std::int64_t count_rows(storage::Store& store, std::string_view table) {
    auto count = store.with_connection([&](storage::sql::Connection& c) {
        return storage::sql::query_int64(c, fmt::format("SELECT COUNT(*) FROM {}", table));
    });
    EXPECT_TRUE(count);
    return count.value_or(-1);
}

Intent out_item(std::uint32_t hour, std::string text, std::string place = {}) {
    Intent item = storage::new_planned_intent(hour, std::move(text));
    item.out = true;
    item.place = std::move(place);
    return item;
}

class Pruning : public test::LifeFixture {};

TEST_F(Pruning, LedgersKeepTheirWindowToTheSecond) {
    const std::int64_t now = at(2026, 3, 10, 12);
    ASSERT_TRUE(store().ledgers().add_activity_run("p1", "office", now - 604'900, now - 604'800));
    ASSERT_TRUE(store().ledgers().add_activity_run("p1", "office", now - 604'901, now - 604'801));
    ASSERT_TRUE(store().with_connection([&](storage::sql::Connection& c) -> storage::DbResult<void> {
        for (std::int64_t ts : {now - 2'419'200, now - 2'419'201}) {
            ORVANE_TRY(done,
                       storage::sql::execute(c,
                                             "INSERT INTO expression_baseline (persona_id, ts, channel, "
                                             "intent) VALUES ('p1', ?1, 'wechat', 'x')",
                                             ts));
        }
        return {};
    }));
    auto pass = pass_at(now);
    prune_ledgers(pass);
    EXPECT_EQ(count_rows(store(), "ta_activity_runs"), 1);
    EXPECT_EQ(count_rows(store(), "expression_baseline"), 1);
}

TEST_F(Pruning, PlansOfTheLastThreeDaysStay) {
    orvane::test::CapturedLog log;
    const std::vector<Intent> plan{storage::new_planned_intent(9, "画画")};
    for (const char* day : {"2026-03-05", "2026-03-06", "2026-03-07", "2026-03-10"}) {
        ASSERT_TRUE(store().plans().upsert_schedule_day("p1", day, plan));
    }
    ASSERT_TRUE(store().plans().upsert_schedule_day("p2", "2026-03-01", plan));
    auto pass = pass_at(at(2026, 3, 10, 12));
    prune_old_schedules(pass);
    EXPECT_FALSE(store().plans().get_schedule_day("p1", "2026-03-06"));
    EXPECT_FALSE(store().plans().get_schedule_day("p1", "2026-03-05"));
    EXPECT_TRUE(store().plans().get_schedule_day("p1", "2026-03-07"));
    EXPECT_TRUE(store().plans().get_schedule_day("p2", "2026-03-01"));
    EXPECT_EQ(log.lines_with("[schedule] 清理 3 天前日程 2 条").size(), 1u);
    prune_old_schedules(pass);
    EXPECT_EQ(log.lines_with("[schedule] 清理").size(), 1u);
}

class StartupGreeting : public test::LifeFixture {};

TEST_F(StartupGreeting, OfferedWhenTheDayIsUntouched) {
    orvane::test::CapturedLog log;
    orvane::test::add_message(store(), "p1", "user", "昨天的话", at(2026, 3, 9, 23));
    auto pass = pass_at(at(2026, 3, 10, 9));
    offer_startup_greeting(pass);
    EXPECT_EQ(published(), (std::vector<Kind>{Kind::Startup}));
    EXPECT_TRUE(state.startup_event_pending);
    EXPECT_EQ(log.lines_with("[startup] 投递 Startup 事件给表达引擎").size(), 1u);
}

TEST_F(StartupGreeting, YieldsToATakenSlotOrTodaysChat) {
    struct Case {
        bool slot_taken;
        bool chatted;
        std::string_view reason;
    };
    for (const Case& c : {Case{true, false, "聊天窗今日已开场"}, Case{false, true, "今天已聊过天"},
                          Case{true, true, "聊天窗今日已开场"}}) {
        orvane::test::TempStore fresh;
        services.store = fresh.shared();
        services.expression = std::make_shared<expression::ExpressionHub>(expression::kDefaultEventMaxAge);
        state = {};
        orvane::test::CapturedLog log;
        auto pass = pass_at(at(2026, 3, 10, 9));
        if (c.slot_taken) {
            ASSERT_TRUE(fresh.store().meta().set_meta(util::greeting_done_key("p1"), " 1 "));
        }
        if (c.chatted) {
            orvane::test::add_message(fresh.store(), "p1", "assistant", "早", at(2026, 3, 10, 0, 0, 1));
        }
        offer_startup_greeting(pass);
        EXPECT_TRUE(published().empty());
        EXPECT_FALSE(state.startup_event_pending);
        EXPECT_EQ(log.lines_with(fmt::format("[startup] 气泡让位（{}）", c.reason)).size(), 1u) << c.reason;
    }
}

class ExpressionPass : public test::LifeFixture {
protected:
    ExpressionPassInput input(bool startup, std::optional<std::int64_t> care_at = std::nullopt) {
        ExpressionPassInput in{services, services.persona->persona};
        in.startup = startup;
        in.silence_care_at = care_at;
        return in;
    }
};

TEST_F(ExpressionPass, MarksAreStampedOnlyOnDelivery) {
    const std::int64_t now = at(2026, 3, 10, 9);
    clock.set(now);
    orvane::test::add_message(store(), "p1", "user", "在吗", now - 7200);
    orvane::test::add_message(store(), "p1", "assistant", "在", now - 7100);
    ASSERT_TRUE(store().meta().set_meta("chat_read_p1", "1000000"));

    bool deliver = false;
    int runs = 0;
    services.run_expression_pass = [&](const ExpressionPassInput&) {
        ++runs;
        return deliver;
    };
    spawn_expression_pass(input(true, now));
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(store().meta().get_meta(util::greeting_done_key("p1")));
    EXPECT_FALSE(store().meta().get_meta("concern_cared_p1"));

    orvane::test::CapturedLog log;
    deliver = true;
    spawn_expression_pass(input(true, now));
    EXPECT_EQ(store().meta().get_meta(util::greeting_done_key("p1")), "1");
    EXPECT_EQ(log.lines_with("[startup] 开场气泡已发出，占位今日 greeting 闸门").size(), 1u);
    spawn_expression_pass(input(false, now));
    EXPECT_EQ(store().meta().get_meta("concern_cared_p1"), std::to_string(now - 7200));
}

TEST_F(ExpressionPass, WithoutAnInstalledPassNothingIsStamped) {
    spawn_expression_pass(input(true));
    EXPECT_FALSE(store().meta().get_meta(util::greeting_done_key("p1")));
}

class SessionClose : public test::LifeFixture {};

TEST_F(SessionClose, ASessionClosesAfterMoreThanADayOfSilence) {
    const std::int64_t last = at(2026, 3, 9, 9);
    orvane::test::add_message(store(), "p1", "user", "晚安", last);
    auto session = store().messages().open_session_id("p1");
    ASSERT_TRUE(session && *session);

    auto pass = pass_at(last + 86'400);
    close_session_and_hand_off(pass);
    EXPECT_EQ(store().messages().open_session_id("p1").value_or(std::nullopt), *session);

    auto later = pass_at(last + 86'401);
    close_session_and_hand_off(later);
    EXPECT_EQ(store().messages().open_session_id("p1").value_or(std::nullopt), std::nullopt);
}

TEST_F(SessionClose, AnEmptySessionStaysAndTheStartupEventIsHandedOnOnce) {
    auto session = store().messages().current_session_id("p1");
    ASSERT_TRUE(session);
    util::AsyncRuntime runtime(1);
    services.runtime = std::shared_ptr<util::AsyncRuntime>(&runtime, [](util::AsyncRuntime*) {});
    std::vector<ExpressionPassInput> seen;
    std::mutex mutex;
    services.run_expression_pass = [&](const ExpressionPassInput& in) {
        std::lock_guard lock(mutex);
        seen.push_back(in);
        return false;
    };
    state.startup_event_pending = true;
    probe->show("mpv", "电影", true);
    character::Presence presence;
    presence.idle_secs = 299;
    auto pass = pass_at(at(2026, 3, 10, 9));
    pass.presence = presence;
    pass.away = true;
    close_session_and_hand_off(pass);
    auto next = pass_at(at(2026, 3, 10, 9, 0, 30));
    close_session_and_hand_off(next);
    runtime.run_on([] {});  // the runtime has one thread: both tasks ran before this
    runtime.stop();
    EXPECT_EQ(store().messages().open_session_id("p1").value_or(std::nullopt), *session);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[0].startup);
    EXPECT_TRUE(seen[0].away);
    EXPECT_TRUE(seen[0].user_fullscreen);
    EXPECT_TRUE(seen[0].recently_engaged);
    EXPECT_FALSE(seen[1].startup);
    EXPECT_FALSE(seen[1].recently_engaged);  // no presence snapshot in that pass
    EXPECT_EQ(seen[0].persona.id, "p1");
}

class OutingsAndAway : public test::LifeFixture {
protected:
    std::vector<Intent> plan_of(std::string_view day) {
        return store().plans().get_schedule_day("p1", day).value_or(std::vector<Intent>{});
    }
};

TEST_F(OutingsAndAway, AnOutingDepartsWithinItsWindowAndLapsesAfter) {
    struct Case {
        int hour;
        std::uint32_t next_start;  // 0: no later item
        std::string_view status;
        std::int64_t minutes;  // of the trip, when it departs
    };
    const Case cases[] = {
        {14, 17, "outing", 180}, {15, 17, "outing", 120}, {17, 17, "skipped", 0}, {19, 23, "outing", 60},
        {20, 23, "skipped", 0},  {15, 0, "outing", 60},   {16, 0, "skipped", 0},
    };
    for (const Case& c : cases) {
        orvane::test::TempStore fresh;
        services.store = fresh.shared();
        std::vector<Intent> plan{storage::new_planned_intent(9, "起床"), out_item(14, "去看展", "美术馆")};
        if (c.next_start != 0) {
            plan.push_back(storage::new_planned_intent(c.next_start, "回家做饭"));
        }
        ASSERT_TRUE(fresh.store().plans().upsert_schedule_day("p1", "2026-03-10", plan));
        const std::int64_t now = at(2026, 3, 10, c.hour, 10);
        auto pass = pass_at(now);
        update_outings_and_away(pass);
        auto stored = fresh.store().plans().get_schedule_day("p1", "2026-03-10");
        ASSERT_TRUE(stored);
        EXPECT_EQ((*stored)[1].status, c.status) << c.hour << " next " << c.next_start;
        auto trip = fresh.store().trips().active_trip_at("p1", now);
        ASSERT_TRUE(trip);
        if (c.minutes == 0) {
            EXPECT_FALSE(*trip);
            EXPECT_FALSE(pass.away);
            continue;
        }
        ASSERT_TRUE(*trip);
        EXPECT_EQ((*trip)->destination, "美术馆");
        EXPECT_EQ((*trip)->note, "去看展");
        EXPECT_EQ((*trip)->end_at - now, c.minutes * 60) << c.hour;
        EXPECT_TRUE(pass.away);
        ASSERT_TRUE(pass.active_trip);
    }
}

TEST_F(OutingsAndAway, OneOutingAtATimeAndTheNoticeGoesOutEveryPass) {
    orvane::test::CapturedLog log;
    const std::int64_t now = at(2026, 3, 10, 14, 10);
    // 逛街's window ended when the 14 o'clock items began.
    ASSERT_TRUE(store().plans().upsert_schedule_day(
        "p1", "2026-03-10",
        {out_item(13, "逛街", "商场"), out_item(14, "看电影", " "), out_item(14, "买花", "花店"),
         storage::new_planned_intent(18, "晚饭")}));
    auto pass = pass_at(now);
    update_outings_and_away(pass);
    auto plan = plan_of("2026-03-10");
    EXPECT_EQ(plan[0].status, "skipped");
    EXPECT_EQ(plan[1].status, "outing");  // the first open window, in plan order
    EXPECT_EQ(plan[2].status, "planned");
    auto trip = store().trips().active_trip_at("p1", now);
    ASSERT_TRUE(trip && *trip);
    EXPECT_EQ((*trip)->destination, "看电影");   // a blank place: the text
    EXPECT_EQ((*trip)->end_at - now, 4 * 3600);  // whole hours to 18
    EXPECT_EQ(log.lines_with("[outing] 出发：").size(), 1u);
    EXPECT_EQ(log.text().find("看电影"), std::string::npos);  // redacted

    // While that trip is active no other outing departs.
    auto next = pass_at(now + 30);
    update_outings_and_away(next);
    EXPECT_EQ(plan_of("2026-03-10")[2].status, "planned");

    auto notices = page_events("companion-away");
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(
        notices[1].payload.dump(),
        nlohmann::ordered_json(
            {{"away", true}, {"note", fmt::format("去看电影了，{}回来", util::day_label((*trip)->end_at))}})
            .dump());
    EXPECT_EQ(store().meta().get_meta("last_seen"), std::to_string(now + 30));
}

TEST_F(OutingsAndAway, AtHomeTheNoticeSaysSoAndTheWindowFollowsOnlyWhenAsked) {
    ASSERT_TRUE(shell.create_window(platform::WindowSpec{.label = "main"}));
    ASSERT_TRUE(shell.show("main"));
    ASSERT_TRUE(
        store().trips().add_trip("p1", "海边", "", at(2026, 3, 10, 8), at(2026, 3, 10, 20), "active"));
    auto pass = pass_at(at(2026, 3, 10, 9));
    update_outings_and_away(pass);
    EXPECT_TRUE(shell.window("main")->visible);  // the switch is off

    services.window_follow->store(true);
    auto followed = pass_at(at(2026, 3, 10, 9, 0, 30));
    update_outings_and_away(followed);
    EXPECT_FALSE(shell.window("main")->visible);

    auto home = pass_at(at(2026, 3, 10, 21));
    update_outings_and_away(home);
    EXPECT_TRUE(shell.window("main")->visible);
    auto notices = page_events("companion-away");
    ASSERT_EQ(notices.size(), 3u);
    EXPECT_EQ(notices[2].payload["away"], false);
    EXPECT_EQ(notices[2].payload["note"], "");
}

}  // namespace
}  // namespace orvane::life
