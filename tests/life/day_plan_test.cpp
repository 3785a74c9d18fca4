// Today's plan from the gateway's planner, against the fake gateway.
#include "life/day_plan.h"

#include <gtest/gtest.h>

#include "life/life_loop.h"
#include "reply/user_situation.h"
#include "storage/records/day_plans.h"
#include "storage/store_meta.h"
#include "storage/store_plans.h"
#include "support/captured_log.h"
#include "support/recording_notifier.h"
#include "support/scoped_tz.h"
#include "support/store_seed.h"
#include "support/tool_harness.h"
#include "util/async_runtime.h"
#include "util/clock.h"
#include "util/local_dates.h"

namespace orvane::life {
namespace {

using nlohmann::json;
using test::FakeReply;

std::int64_t local(int year, int month, int day, int hour, int minute = 0) {
    return util::earliest_local_time(
               util::CalendarDate{year, static_cast<unsigned>(month), static_cast<unsigned>(day)}, hour,
               minute, 0)
        .value_or(0);
}

TEST(PlanTimeLabel, NamesThePartOfTheDay) {
    test::ScopedTz tz("Asia/Shanghai");
    EXPECT_EQ(plan_time_label(local(2026, 3, 10, 12, 30)), "中午 12 点");
    EXPECT_EQ(plan_time_label(local(2026, 3, 10, 23, 10)), "深夜 23 点");
    EXPECT_EQ(plan_time_label(local(2026, 3, 10, 4, 59)), "凌晨 4 点");
    EXPECT_EQ(plan_time_label(local(2026, 3, 10, 5)), "清早 5 点");
    EXPECT_EQ(plan_time_label(local(2026, 3, 10, 9)), "上午 9 点");
    EXPECT_EQ(plan_time_label(local(2026, 3, 10, 17, 59)), "下午 17 点");
    EXPECT_EQ(plan_time_label(local(2026, 3, 10, 18)), "晚上 18 点");
}

TEST(ChatRhythm, RunsOfActiveHours) {
    std::array<std::int64_t, 24> hours{};
    hours[9] = 3;
    hours[10] = 2;
    hours[15] = 2;
    hours[22] = 2;
    EXPECT_EQ(chat_rhythm_hint(hours), "");  // 9 messages
    hours[11] = 2;
    // 11 messages: threshold 1.0 (0.88 below it).
    const std::string hint = chat_rhythm_hint(hours);
    EXPECT_TRUE(hint.starts_with("你是陪 TA 工作/学习的人：TA 最近常在 9-11点、15点、22点 活跃——")) << hint;
    // A larger total raises the threshold above lone hours.
    hours[9] = 2;
    hours[10] = 20;
    EXPECT_NE(chat_rhythm_hint(hours).find("TA 最近常在 10点 活跃"), std::string::npos);
}

TEST(PlanFailure, KindsAndNotices) {
    EXPECT_EQ(plan_failure_kind("no_key"), PlanFailureKind::Blocked);
    EXPECT_EQ(plan_failure_kind("账户余额不足"), PlanFailureKind::Blocked);
    EXPECT_EQ(plan_failure_kind("Key 无效，请检查"), PlanFailureKind::Blocked);
    EXPECT_EQ(plan_failure_kind(" no_key"), PlanFailureKind::Transient);
    EXPECT_EQ(plan_failure_kind(kUnreadablePlan), PlanFailureKind::Transient);
    EXPECT_EQ(plan_failure_notice("no_key", 3'600),
              "网关的设备凭证还没有放好：今天的日程没生成。凭证放在哪里见 README 的「Run "
              "it」一节，放好后我会自动重新生成。");
    EXPECT_EQ(plan_failure_notice("余额不足", 3'600),
              "余额不足：今天的日程没生成。充值后不用管我，1 小时内我会自动重新生成。");
    EXPECT_EQ(plan_failure_notice(std::string(100, 'x'), 600),
              "日程生成失败（" + std::string(80, 'x') + "…" +
                  "）：10 分钟后自动重试。如果一直失败，请检查网关是否在运行、设备凭证是否放好（见 README "
                  "的「Run it」一节）。");
    EXPECT_EQ(
        plan_failure_notice("服务忙", 270),
        "日程生成失败（服务忙）：5 分钟后自动重试。如果一直失败，请检查网关是否在运行、设备凭证是否放好（见 "
        "README 的「Run it」一节）。");
}

class DayPlan : public ::testing::Test {
protected:
    DayPlan() {
        h.persona.id = "p1";
        h.persona.sleep_window = character::SleepWindow{23, 7};
        h.persona.friends = {character::Relationship{"阿青"}, character::Relationship{"小北"}};
        rounds = std::make_shared<const character::RoundServices>(character::RoundServices{
            h.gateway, h.pages, runtime, [](const character::ContextRequest& request) {
                EXPECT_EQ(request.scene, character::ContextScene::Proactive);
                return character::ContextTexts{"人设全文", "此刻情境", "【时间】现在"};
            }});
        services.store = h.temp.shared();
        services.persona = std::make_shared<character::PersonaState>();
        services.persona->persona = h.persona;
        services.companions = std::shared_ptr<character::CompanionStates>(&h.companions, [](auto*) {});
        services.runtime = std::shared_ptr<util::AsyncRuntime>(&runtime, [](auto*) {});
        services.rounds = rounds;
        services.notifier = &notifier;
    }

    PlanTask task() {
        return PlanTask{rounds,
                        h.temp.shared(),
                        services.companions,
                        &notifier,
                        services.plan_generation_running,
                        h.persona,
                        util::local_date_string(util::now_secs()),
                        "9点 起床、12点 午饭",
                        util::now_secs()};
    }

    // One pass of the step at `now`; waits for the task it may start.
    void step_at(std::int64_t now) {
        clock.set(now);
        LifeLoopState state;
        LifePass pass{services, state};
        pass.now = now;
        pass.persona = h.persona;
        pass.today = util::local_date_string(now);
        trigger_day_plan(pass);
        runtime.run_on([] {});  // one thread: a task posted before has run
    }

    void plan_answer(const json& intents) {
        h.fake.on("/v1/replan", FakeReply::json({{"intents", intents}}));
    }

    test::ScopedTz tz{"Asia/Shanghai"};
    util::ScopedNow clock{local(2026, 3, 10, 14)};
    test::ToolHarness h;
    test::RecordingNotifier notifier;
    util::AsyncRuntime runtime{1};
    std::shared_ptr<const character::RoundServices> rounds;
    LifeServices services;
};

TEST_F(DayPlan, TheRequestCarriesExactlyItsMembers) {
    plan_answer(json::array({{{"start_hour", 9}, {"text", "起床"}}}));
    const std::int64_t now = util::now_secs();
    generate_daily_plan(task());
    auto sent = h.fake.requests_to("/v1/replan");
    ASSERT_EQ(sent.size(), 1u);
    reply::UserSituation situation = reply::user_situation_lines(h.store(), h.persona, now);
    situation.time_label = "下午 14 点";
    const json golden = {
        {"mode", "plan"},
        {"hour", 14},
        {"bed_hour", 23},
        {"wake_hour", 7},
        {"plan_context", "人设全文\n\n此刻情境"},
        {"persona_id", "p1"},
        {"scene", "proactive"},
        {"time_anchor", "【时间】现在"},
        {"yesterday", "9点 起床、12点 午饭"},
        {"rhythm", ""},
        {"companion_ctx", reply::plan_context_text(true, 23, situation)},
        {"scene_list", ""},
        {"friends", {"阿青", "小北"}},
        {"day_off", false},
        {"allowed_clips", reply::idle_clip_keys(h.persona)},
    };
    EXPECT_EQ(sent[0].json, golden) << sent[0].json.dump(2);
    EXPECT_FALSE(services.plan_generation_running->load());
}

TEST_F(DayPlan, SuccessStoresThePlanSortedClearsTheMarksAndReadsSoon) {
    ASSERT_TRUE(h.store().meta().set_meta("plan_fallback", "2026-03-10"));
    ASSERT_TRUE(h.store().meta().set_meta("plan_fallback_kind", "transient"));
    ASSERT_TRUE(h.store().meta().set_meta(storage::plan_gate_defers_key("p1", "2026-03-10"), "3"));
    test::add_message(h.store(), "p1", "user", "在吗", util::now_secs() - 5);
    plan_answer(json::array({{{"start_hour", 18}, {"text", "做饭"}, {"clip", "kitchen_cook"}},
                             {{"start_hour", 9}, {"text", "起床"}},
                             {{"start_hour", 12}, {"text", "午饭"}}}));
    test::CapturedLog log;
    generate_daily_plan(task());
    auto plan = h.store().plans().get_schedule_day("p1", "2026-03-10");
    ASSERT_TRUE(plan);
    ASSERT_EQ(plan->size(), 3u);
    EXPECT_EQ((*plan)[0].text, "起床");
    EXPECT_EQ((*plan)[2].text, "做饭");
    EXPECT_EQ(h.store().meta().get_meta("plan_fallback"), "");
    EXPECT_EQ(h.store().meta().get_meta("plan_fallback_kind"), "");
    EXPECT_EQ(h.store().meta().get_meta(storage::plan_gate_defers_key("p1", "2026-03-10")), "");
    EXPECT_EQ(
        log.lines_with("[schedule] 今日日程（3 项）: 9点（len=2），12点（len=2），18点（len=2）→kitchen_cook")
            .size(),
        1u)
        << log.text();
    EXPECT_EQ(log.lines_with("[schedule] 日程落地，门控期间有未读，安排马上读手机").size(), 1u);
    auto jobs = test::pending_jobs(h.store());
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].job_type, "read_reply");
    EXPECT_EQ(jobs[0].trigger_at, util::now_secs() + 2);
}

// No answer at all: the chat's one notice about the gateway says it, so the
// plan's own notice and the desktop notification stay away; the retry does not.
TEST_F(DayPlan, AGatewayThatDoesNotAnswerLeavesTheTellingToTheGatewaysNotice) {
    h.fake.on("/v1/replan", FakeReply::closed());
    generate_daily_plan(task());
    EXPECT_EQ(h.store().meta().get_meta("plan_fallback"), "2026-03-10");
    EXPECT_EQ(h.store().meta().get_meta("plan_fallback_kind"), "transient");
    auto notices = h.pages.events_named("app-notice");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].payload["id"], "gateway-unreachable");
    EXPECT_TRUE(notifier.shown().empty());
}

TEST_F(DayPlan, AnEmptyPlanFailsAndTheUserIsToldSparingly) {
    plan_answer(json::array());
    test::CapturedLog log;
    generate_daily_plan(task());
    EXPECT_FALSE(h.store().plans().get_schedule_day("p1", "2026-03-10"));
    EXPECT_EQ(h.store().meta().get_meta("plan_fallback"), "2026-03-10");
    EXPECT_EQ(h.store().meta().get_meta("plan_fallback_kind"), "transient");
    clock.set(util::now_secs() + 600);
    generate_daily_plan(task());
    const std::string notice =
        "日程生成失败（模型返回的日程无法解析）：2 "
        "分钟后自动重试。如果一直失败，请检查网关是否在运行、设备凭证是否放好（"
        "见 README 的「Run it」一节）。";
    auto notices = h.pages.events_named("app-notice");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].payload, (nlohmann::ordered_json{{"kind", "warn"}, {"text", notice}}));
    ASSERT_EQ(notifier.shown().size(), 1u);
    EXPECT_EQ(notifier.shown()[0], (test::RecordingNotifier::Shown{"Orvane · 提醒", notice}));
    EXPECT_EQ(log.lines_with("[schedule] 日程生成失败").size(), 2u);
}

TEST_F(DayPlan, TheStepThrottlesByTheHourAndTheFailureKind) {
    h.fake.on("/v1/replan", FakeReply::json({{"error", "服务忙"}}, 500));
    const std::int64_t two_pm = local(2026, 3, 10, 14);
    step_at(two_pm);
    EXPECT_EQ(h.fake.requests_to("/v1/replan").size(), 1u);
    step_at(two_pm + 100);
    EXPECT_EQ(h.fake.requests_to("/v1/replan").size(), 1u);
    step_at(two_pm + 120);
    EXPECT_EQ(h.fake.requests_to("/v1/replan").size(), 2u);

    // At night, 600 s.
    const std::int64_t two_am = local(2026, 3, 11, 2);
    step_at(two_am);
    step_at(two_am + 599);
    EXPECT_EQ(h.fake.requests_to("/v1/replan").size(), 3u);
    step_at(two_am + 600);
    EXPECT_EQ(h.fake.requests_to("/v1/replan").size(), 4u);

    // Out of balance: blocked, an hour between tries.
    h.fake.on("/v1/replan", FakeReply::json({{"error", "余额不足"}}, 402));
    const std::int64_t noon = local(2026, 3, 11, 12);
    step_at(noon);
    EXPECT_EQ(h.store().meta().get_meta("plan_fallback_kind"), "blocked");
    step_at(noon + 3'599);
    EXPECT_EQ(h.fake.requests_to("/v1/replan").size(), 5u);
    step_at(noon + 3'600);
    EXPECT_EQ(h.fake.requests_to("/v1/replan").size(), 6u);

    // A plan stored by another path does not stop the retry while today failed.
    plan_answer(json::array({{{"start_hour", 9}, {"text", "画画"}}}));
    ASSERT_TRUE(
        h.store().plans().upsert_schedule_day("p1", "2026-03-11", {storage::new_planned_intent(8, "旧的")}));
    step_at(noon + 7'200);
    EXPECT_EQ(h.store().plans().get_schedule_day("p1", "2026-03-11")->front().text, "画画");
    // With today's plan in place no more requests.
    step_at(noon + 10'800);
    EXPECT_EQ(h.fake.requests_to("/v1/replan").size(), 7u);
}

TEST_F(DayPlan, TheNoticeNamesTheMomentTheStepTriesAgain) {
    struct Case {
        std::int64_t failed_at;
        const char* error;
        const char* wait;
        std::int64_t retry_after;
    };
    const Case cases[] = {
        {local(2026, 3, 10, 14), "服务忙", "2 分钟", 120},
        {local(2026, 3, 10, 2), "服务忙", "10 分钟", 600},
        // Bedtime comes before the waking-hours wait is over.
        {local(2026, 3, 10, 22, 59), "服务忙", "10 分钟", 600},
        // She wakes at 7: the shorter wait holds from then.
        {local(2026, 3, 10, 6, 55), "服务忙", "5 分钟", 300},
        {local(2026, 3, 10, 14), "Key 无效", "1 小时", 3'600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(util::format_month_day_time(c.failed_at));
        ASSERT_TRUE(h.store().meta().set_meta("plan_last_try_p1", ""));
        ASSERT_TRUE(h.store().meta().set_meta("plan_fallback_kind", ""));
        h.fake.on("/v1/replan", FakeReply::json({{"error", c.error}}, 500));
        test::CapturedLog log;
        step_at(c.failed_at);
        const std::size_t sent = h.fake.requests_to("/v1/replan").size();
        EXPECT_EQ(log.lines_with(std::string("：") + c.wait + "后自动重试。").size(), 1u) << log.text();
        step_at(c.failed_at + c.retry_after - 1);
        EXPECT_EQ(h.fake.requests_to("/v1/replan").size(), sent);
        step_at(c.failed_at + c.retry_after);
        EXPECT_EQ(h.fake.requests_to("/v1/replan").size(), sent + 1);
    }
}

TEST_F(DayPlan, OneTaskAtATime) {
    services.plan_generation_running->store(true);
    step_at(local(2026, 3, 10, 14));
    EXPECT_TRUE(h.fake.requests_to("/v1/replan").empty());
    EXPECT_FALSE(h.store().meta().get_meta("plan_last_try_p1"));
}

}  // namespace
}  // namespace orvane::life
