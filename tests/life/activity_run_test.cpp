// Her activity runs against a scripted clock and the fake gateway.
#include "life/activity_run.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "character/emotion.h"
#include "character/event_bus.h"
#include "storage/records/events.h"
#include "storage/store.h"
#include "storage/store_events.h"
#include "storage/store_meta.h"
#include "support/captured_log.h"
#include "support/scoped_tz.h"
#include "support/tool_harness.h"
#include "util/async_runtime.h"
#include "util/clock.h"
#include "util/local_dates.h"
#include "util/random.h"

namespace orvane::life {
namespace {

using nlohmann::json;
using storage::Intent;
using test::FakeReply;

std::int64_t local(int hour, int minute = 0, int second = 0) {
    return util::earliest_local_time(util::CalendarDate{2026, 3, 10}, hour, minute, second).value_or(0);
}

TEST(RoundAnswers, TheObjectIsFoundInProseAndItsWordsRead) {
    auto answer = parse_round_answer(
        "好的，结果如下：\n{\"detail\": \" 画完了线稿 \", \"outcome\": \"Small_Win\", "
        "\"noteworthy\": true}\n以上。");
    EXPECT_EQ(answer.detail, "画完了线稿");
    EXPECT_EQ(answer.outcome, ActivityOutcome::SmallWin);
    EXPECT_TRUE(answer.noteworthy);
    EXPECT_EQ(parse_round_answer(R"({"outcome": "WIN"})").outcome, ActivityOutcome::SmallWin);
    EXPECT_EQ(parse_round_answer(R"({"outcome": "stuck"})").outcome, ActivityOutcome::Blocker);
    EXPECT_EQ(parse_round_answer(R"({"outcome": "great"})").outcome, std::nullopt);
    EXPECT_EQ(parse_round_answer(R"({"outcome": 3, "detail": 1, "noteworthy": "yes"})").detail, "");
    EXPECT_FALSE(extract_json_object("no object } here {"));
}

TEST(MealTexts, ByTheHour) {
    EXPECT_EQ(scheduled_meal_text("kitchen_cook", 12), "做了顿午饭");
    EXPECT_EQ(scheduled_meal_text("kitchen_cook", 7), "做了顿早饭");
    EXPECT_EQ(scheduled_meal_text("kitchen_cook", 5), "做了顿夜宵");
    EXPECT_EQ(scheduled_meal_text("kitchen_cook", 21), "做了顿夜宵");
    EXPECT_EQ(scheduled_meal_text("dining_eat", 18), "外卖点了晚饭");
    EXPECT_EQ(scheduled_meal_text("dining_eat", 23), "深夜点了份外卖");
    test::ScopedTz tz("Asia/Shanghai");
    EXPECT_EQ(eating_out_text(local(21, 30)), "在外面吃了点东西");
    EXPECT_EQ(eating_out_text(local(12)), "在外面吃了午饭");
}

TEST(StoredRuns, ReadStrictlyAndWriteInKeyOrder) {
    ActivityRun run;
    run.day = "2026-03-10";
    run.intent_text = "画画";
    run.started_at = 100;
    run.checkpoints.push_back(Checkpoint{"start", 100, "铺开纸", std::nullopt});
    const std::string text = activity_runs_json({run});
    EXPECT_TRUE(text.starts_with(
        R"([{"day":"2026-03-10","intent_text":"画画","clip":"","started_at":100,"ended_at":null,)"))
        << text;
    EXPECT_EQ(parse_activity_runs(text), (std::vector<ActivityRun>{run}));
    // An older list without mid_point; the array form of a run.
    auto old = parse_activity_runs(
        R"([{"day":"d","intent_text":"t","clip":"","started_at":1,"checkpoints":[]},["d","u","",2]])");
    ASSERT_TRUE(old);
    EXPECT_EQ((*old)[0].mid_point, 0.5);
    EXPECT_EQ((*old)[1].intent_text, "u");
    for (const char* bad :
         {R"([{"day":"d","intent_text":"t","clip":"","started_at":1}])",
          R"([{"day":"d","day":"e","intent_text":"t","clip":"","started_at":1,"checkpoints":[]}])",
          R"([{"day":"d","intent_text":"t","clip":"","started_at":"1","checkpoints":[]}])", R"([] x)",
          R"({})"}) {
        EXPECT_FALSE(parse_activity_runs(bad)) << bad;
    }
}

TEST(ActivityProgress, SpansToTheNextSlot) {
    test::ScopedTz tz("Asia/Shanghai");
    const std::int64_t start = local(14);
    EXPECT_DOUBLE_EQ(activity_progress(start, 16, local(15)).second, 0.5);
    EXPECT_DOUBLE_EQ(activity_progress(start, std::nullopt, local(15)).second, 0.5);  // 7,200 s
    // A slot 10 minutes on still spans 1,800 s.
    EXPECT_DOUBLE_EQ(activity_progress(local(14, 50), 15, local(15, 5)).second, 0.5);
    EXPECT_EQ(activity_progress(start, 16, local(15)).first, 3600);
}

class ActivitySteps : public ::testing::Test {
protected:
    ActivitySteps() {
        h.persona.id = "p1";
        rounds = std::make_shared<const character::RoundServices>(
            character::RoundServices{h.gateway, h.pages, runtime, [](const character::ContextRequest&) {
                                         return character::ContextTexts{"人设", "情境", "【时间】"};
                                     }});
        services =
            ActivityServices{rounds, h.temp.shared(),
                             std::shared_ptr<character::CompanionStates>(&h.companions, [](auto*) {}), hub};
    }

    // One step at `hour`:`minute`, then the rounds it started.
    void step(const std::vector<Intent>& plan, int hour, int minute = 0, int second = 0) {
        clock.set(local(hour, minute, second));
        run_activity_step(services, h.persona, plan, static_cast<std::uint32_t>(hour), util::now_secs());
        runtime.run_on([] {});
    }
    std::vector<ActivityRun> runs() { return load_activity_runs(h.store(), "p1", "2026-03-10"); }
    std::vector<std::string> kinds_sent() {
        std::vector<std::string> kinds;
        for (const auto& r : h.fake.requests_to("/v1/misc")) {
            kinds.push_back(r.kind());
        }
        return kinds;
    }
    int events_of(expression::ExpressionEventKind kind) {
        int count = 0;
        for (const auto& queued : hub->bus.queued()) {
            count += queued.event.kind() == kind;
        }
        return count;
    }
    int work_progress_events() { return events_of(expression::ExpressionEventKind::WorkProgress); }
    // What she ate, oldest first, without what it cost.
    std::vector<std::string> meals_eaten() {
        std::vector<std::string> meals;
        for (const auto& event :
             h.store().events().recent_events("p1", 100).value_or(std::vector<storage::EventRecord>{})) {
            if (event.kind == "meal") {
                const std::string& text = event.content;
                meals.insert(meals.begin(), text.substr(0, std::min(text.find(','), text.find("（"))));
            }
        }
        return meals;
    }
    static Intent slot(std::uint32_t hour, std::string_view text, std::string_view clip = "",
                       bool out = false, std::string_view status = storage::kStatusPlanned) {
        Intent intent = storage::new_planned_intent(hour, text);
        intent.clip = clip;
        intent.out = out;
        intent.status = status;
        return intent;
    }

    test::ScopedTz tz{"Asia/Shanghai"};
    util::ScopedNow clock{local(14)};
    util::ScopedRandom random{[] { return 0.5; }};
    test::ToolHarness h;
    test::CapturedLog log;
    // One thread: a task posted before run_on() has finished when it returns.
    util::AsyncRuntime runtime{1};
    std::shared_ptr<expression::ExpressionHub> hub =
        std::make_shared<expression::ExpressionHub>(expression::kDefaultEventMaxAge);
    std::shared_ptr<const character::RoundServices> rounds;
    ActivityServices services;
};

TEST_F(ActivitySteps, ARunMovesThroughStartMiddleAndEnd) {
    h.fake.on("/v1/misc", "activity_start", FakeReply::json({{"text", R"(好：{"detail":"铺开画纸"})"}}));
    h.fake.on("/v1/misc", "activity_mid",
              FakeReply::json({{"text", R"({"detail":"上色卡住","outcome":"blocker"})"}}));
    h.fake.on("/v1/misc", "activity_end",
              FakeReply::json({{"text", R"({"detail":"画完了","outcome":"done","noteworthy":true})"}}));
    const std::vector<Intent> plan{storage::new_planned_intent(14, "画画"),
                                   storage::new_planned_intent(16, "看书")};

    step(plan, 14);
    auto list = runs();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].pending_start_detail, "铺开画纸");
    EXPECT_FALSE(list[0].start_committed);
    auto sent = h.fake.requests_to("/v1/misc");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].json, (json{{"kind", "activity_start"},
                                  {"persona_id", "p1"},
                                  {"scene", "decision"},
                                  {"prefix", "人设\n\n情境【时间】"},
                                  {"intent", "画画"}}));

    step(plan, 14, 2, 59);  // 179 s: not yet committed
    EXPECT_FALSE(runs()[0].start_committed);
    step(plan, 14, 3);
    list = runs();
    EXPECT_TRUE(list[0].start_committed);
    ASSERT_EQ(list[0].checkpoints.size(), 1u);
    EXPECT_EQ(list[0].checkpoints[0].detail, "铺开画纸");

    step(plan, 14, 59);  // progress below the middle point
    EXPECT_EQ(kinds_sent().size(), 1u);
    step(plan, 15);
    list = runs();
    EXPECT_TRUE(list[0].did_mid);
    ASSERT_EQ(list[0].checkpoints.size(), 2u);
    EXPECT_EQ(list[0].checkpoints[1].outcome, "blocker");
    EXPECT_EQ(h.fake.requests_to("/v1/misc")[1].json["prev"], "铺开画纸");
    EXPECT_EQ(work_progress_events(), 1);
    step(plan, 15, 30);  // the middle round ran once
    EXPECT_EQ(kinds_sent(), (std::vector<std::string>{"activity_start", "activity_mid"}));

    step(plan, 16);
    list = runs();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].ended_at, local(16));
    EXPECT_EQ(list[0].final_outcome, "done");
    EXPECT_TRUE(list[0].noteworthy);
    EXPECT_EQ(list[0].checkpoints.back().phase, "end");
    EXPECT_EQ(list[1].intent_text, "看书");
    EXPECT_EQ(kinds_sent(),
              (std::vector<std::string>{"activity_start", "activity_mid", "activity_end", "activity_start"}));
    EXPECT_EQ(h.fake.requests_to("/v1/misc")[2].json["prev"], "上色卡住");
    EXPECT_EQ(work_progress_events(), 2);
    EXPECT_EQ(log.lines_with("[activity] 心情结算").size(), 2u);
}

TEST_F(ActivitySteps, AShortRunIsDroppedAndAnEndWithoutSlotClosesTheRun) {
    h.fake.on("/v1/misc", FakeReply::json({{"text", "{}"}}));
    const std::vector<Intent> plan{storage::new_planned_intent(14, "画画")};
    std::vector<Intent> changed{storage::new_planned_intent(14, "出门走走")};
    step(plan, 14);
    step(changed, 14, 2, 59);
    auto list = runs();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].intent_text, "出门走走");
    EXPECT_EQ(log.lines_with("[activity] 活动（len=2）仅持续 179s（<180s），判定为抖动，丢弃 run").size(),
              1u);

    // No slot in force: the open run ends now; its start was never committed,
    // so the end round removes it.
    step({}, 14, 3, 30);
    EXPECT_TRUE(runs().empty());
    EXPECT_EQ(log.lines_with("开始未提交即结束，丢弃 run").size(), 1u);
}

TEST_F(ActivitySteps, StartAnswersAreCheckedAgainstTheKeywordTables) {
    h.fake.on("/v1/misc", "activity_start", FakeReply::json({{"text", R"({"routine":false,"eager":true})"}}));
    step({storage::new_planned_intent(12, "吃午饭")}, 12);
    EXPECT_TRUE(runs()[0].is_routine);
    EXPECT_TRUE(runs()[0].start_committed);  // a routine start is committed at once
    step({storage::new_planned_intent(20, "追剧")}, 20);
    EXPECT_FALSE(runs().back().pending_eager);
    EXPECT_EQ(log.lines_with("[activity] LLM 判 eager 但属被动消遣，忽略好心情").size(), 1u);
}

TEST_F(ActivitySteps, ASlowRoundIsNotStartedTwice) {
    h.fake.on("/v1/misc", "activity_start", FakeReply::json({{"text", "{}"}}));
    h.fake.on("/v1/misc", "activity_mid",
              FakeReply::json({{"text", R"({"outcome":"done"})"}}).after(std::chrono::seconds(3)));
    const std::vector<Intent> plan{storage::new_planned_intent(14, "画画"),
                                   storage::new_planned_intent(16, "看书")};
    step(plan, 14);
    step(plan, 14, 3);
    // Three passes 30 s apart (on the scripted clock) while the middle round
    // still waits on the gateway.
    for (int pass = 0; pass < 3; ++pass) {
        clock.set(local(15, pass / 2, pass % 2 * 30));
        run_activity_step(services, h.persona, plan, 15, util::now_secs());
    }
    runtime.run_on([] {});  // the middle round has answered
    EXPECT_EQ(kinds_sent(), (std::vector<std::string>{"activity_start", "activity_mid"}));
    auto list = runs();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(std::count_if(list[0].checkpoints.begin(), list[0].checkpoints.end(),
                            [](const Checkpoint& c) { return c.phase == "mid"; }),
              1);
    EXPECT_EQ(log.lines_with("[activity] 心情结算").size(), 1u);
}

TEST_F(ActivitySteps, AStartAnswerAfterTheCommitFillsTheStartOnceAndLiftsHerMood) {
    h.fake.on("/v1/misc", "activity_start",
              FakeReply::json({{"text", R"({"detail":"翻开新买的画册","eager":true})"}})
                  .after(std::chrono::seconds(8)));
    h.fake.on("/v1/misc", "activity_mid", FakeReply::json({{"text", "{}"}}));
    const std::vector<Intent> plan{slot(14, "画画"), slot(16, "看书")};
    clock.set(local(14));
    run_activity_step(services, h.persona, plan, 14, util::now_secs());
    ASSERT_TRUE(h.fake.wait_for_requests(1, std::chrono::seconds(30)));
    // The start is committed, still without words, while the round waits.
    clock.set(local(14, 3));
    run_activity_step(services, h.persona, plan, 14, util::now_secs());
    ASSERT_EQ(runs()[0].checkpoints.size(), 1u);
    ASSERT_EQ(runs()[0].checkpoints[0].detail, "");
    const float before = character::load_emotion_state(h.store(), "p1").valence;
    runtime.run_on([] {});  // the late answer is in

    auto list = runs();
    ASSERT_EQ(list[0].checkpoints.size(), 1u);
    EXPECT_EQ(list[0].checkpoints[0].phase, "start");
    EXPECT_EQ(list[0].checkpoints[0].detail, "翻开新买的画册");
    EXPECT_EQ(list[0].pending_start_detail, "");
    EXPECT_GT(character::load_emotion_state(h.store(), "p1").valence, before);
    EXPECT_EQ(log.lines_with("[activity] eager，施加轻量好心情 len=2").size(), 1u);
    // Later passes add no second start, and the middle round builds on its words.
    step(plan, 14, 30);
    step(plan, 15);
    list = runs();
    EXPECT_EQ(std::count_if(list[0].checkpoints.begin(), list[0].checkpoints.end(),
                            [](const Checkpoint& c) { return c.phase == "start"; }),
              1);
    EXPECT_EQ(h.fake.requests_to("/v1/misc").back().json["prev"], "翻开新买的画册");
    EXPECT_EQ(log.lines_with("[activity] eager，施加轻量好心情").size(), 1u);
}

TEST_F(ActivitySteps, WithTheGatewayDownEveryRoundFallsBackOnItsOwnWords) {
    h.fake.on("/v1/misc", FakeReply::json({{"error", "busy"}}, 503));
    const std::vector<Intent> plan{slot(14, "画画"), slot(16, "出门买菜"), slot(17, "看书")};
    step(plan, 14);
    auto list = runs();
    EXPECT_EQ(list[0].pending_start_detail, "开始画画");
    EXPECT_FALSE(list[0].is_routine);
    EXPECT_FALSE(list[0].pending_eager);
    step(plan, 14, 3);
    step(plan, 15);  // middle: its words, no outcome, no mood, no event
    list = runs();
    ASSERT_EQ(list[0].checkpoints.size(), 2u);
    EXPECT_EQ(list[0].checkpoints[0].detail, "开始画画");
    EXPECT_EQ(list[0].checkpoints[1], (Checkpoint{"mid", local(15), "继续画画", std::nullopt}));
    EXPECT_EQ(work_progress_events(), 0);
    EXPECT_TRUE(log.lines_with("[activity] 心情结算").empty());

    step(plan, 16);  // end: Done, settled and told
    list = runs();
    EXPECT_EQ(list[0].final_detail, "结束画画");
    EXPECT_EQ(list[0].final_outcome, "done");
    EXPECT_EQ(list[0].checkpoints.back(), (Checkpoint{"end", local(16), "结束画画", "done"}));
    EXPECT_EQ(log.lines_with("[activity] 心情结算 Done len=4").size(), 1u);
    EXPECT_EQ(work_progress_events(), 1);
    // The errand is routine by the table; its end keeps quiet.
    EXPECT_TRUE(list[1].is_routine);
    step(plan, 17);
    list = runs();
    EXPECT_EQ(list[1].final_detail, "结束出门买菜");
    EXPECT_EQ(list[1].final_outcome, std::nullopt);
    EXPECT_EQ(list[1].checkpoints.back(), (Checkpoint{"end", local(17), "结束出门买菜", std::nullopt}));
    EXPECT_EQ(work_progress_events(), 1);
    for (const char* kind : {"activity_start", "activity_mid", "activity_end"}) {
        EXPECT_FALSE(log.lines_with(std::string("[activity] ") + kind + " 网关失败: ").empty()) << kind;
    }
}

TEST_F(ActivitySteps, AMealOutIsPaidAndAnOutingIsToldOnlyWhenNoteworthy) {
    h.fake.on("/v1/misc", "activity_start", FakeReply::json({{"text", R"({"ate":true})"}}));
    h.fake.on(
        "/v1/misc", "activity_end",
        FakeReply::json({{"text", R"({"detail":"在面馆碰到了老同学","noteworthy":true,"outcome":"win"})"}}));
    const std::vector<Intent> plan{slot(12, "出门吃午饭", "", true), slot(13, "午睡"), slot(14, "画画")};
    step(plan, 12);
    EXPECT_EQ(meals_eaten(), (std::vector<std::string>{"在外面吃了午饭"}));
    EXPECT_EQ(log.lines_with("[activity] 外出就餐结算（LLM 判 ate）").size(), 1u);
    EXPECT_TRUE(runs()[0].start_committed);

    step(plan, 13);  // the meal out ends with an errand's end round
    auto list = runs();
    EXPECT_EQ(list[0].ended_at, local(13));
    EXPECT_EQ(list[0].final_detail, "在面馆碰到了老同学");
    EXPECT_TRUE(list[0].noteworthy);
    EXPECT_EQ(list[0].final_outcome, std::nullopt);
    EXPECT_EQ(list[0].checkpoints.back(), (Checkpoint{"end", local(13), "在面馆碰到了老同学", std::nullopt}));
    EXPECT_EQ(log.lines_with("[activity] 例行外出（len=5）遇到值得说的事，投给表达引擎").size(), 1u);
    std::vector<expression::events::WorkProgress> told;
    for (const auto& queued : hub->bus.queued()) {
        if (const auto* progress = std::get_if<expression::events::WorkProgress>(&queued.event.payload)) {
            told.push_back(*progress);
        }
    }
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].text, "在面馆碰到了老同学");
    EXPECT_EQ(told[0].kind, expression::WorkProgressKind::SmallWin);
    EXPECT_TRUE(log.lines_with("[activity] 心情结算").empty());

    step(plan, 14);  // a nap is simply closed
    list = runs();
    EXPECT_EQ(list[1].ended_at, local(14));
    EXPECT_EQ(list[1].checkpoints.size(), 1u);
    EXPECT_EQ(kinds_sent(), (std::vector<std::string>{"activity_start", "activity_end", "activity_start",
                                                      "activity_start"}));
    // "ate" of a slot at home buys nothing.
    EXPECT_EQ(meals_eaten().size(), 1u);
}

TEST_F(ActivitySteps, MealInvitationsKeepTheirLimitsAndAScheduledMealIsServedOnce) {
    h.fake.on("/v1/misc", FakeReply::json({{"text", "{}"}}));
    const std::vector<Intent> plan{slot(11, "做午饭", "kitchen_cook"),
                                   slot(12, "和阿青吃午饭", "dining_eat", false, storage::kStatusWithFriend),
                                   slot(13, "吃饭"),
                                   slot(14, "下厨做晚饭"),
                                   slot(18, "吃晚饭"),
                                   slot(19, "看书")};
    step(plan, 11);
    // The cooking slot in force again later that hour is neither served
    // again nor a second invitation so soon.
    step({slot(11, "看书")}, 11, 10);
    step(plan, 11, 20);
    for (int hour : {12, 13, 14, 18}) {
        step(plan, hour);
    }
    // 11:00 invites; 12:00 is with a friend; 13:00 comes too soon; 14:00 is
    // 10,800 s after the first; 18:00 finds the two of the day used.
    EXPECT_EQ(events_of(expression::ExpressionEventKind::MealTime), 2);
    EXPECT_EQ(h.store().meta().get_meta("meal_invite_p1_2026-03-10"), fmt::format("2:{}", local(14)));
    EXPECT_EQ(log.lines_with("[activity] 饭点事件：她切到 len=3 → 发布 meal_time 给表达引擎").size(), 1u);
    EXPECT_EQ(log.lines_with("[activity] 饭点事件：她切到 len=5 → 发布 meal_time 给表达引擎").size(), 1u);
    EXPECT_EQ(meals_eaten(), (std::vector<std::string>{"做了顿午饭", "外卖点了午饭"}));
    EXPECT_EQ(log.lines_with("[activity] 日程饭结算（动画=kitchen_cook）").size(), 1u);
}

}  // namespace
}  // namespace orvane::life
