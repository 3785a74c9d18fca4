#include "life/promise_steps.h"

#include <gtest/gtest.h>

#include <chrono>

#include "reply/notes.h"
#include "storage/store.h"
#include "storage/store_events.h"
#include "storage/store_goals.h"
#include "storage/store_meta.h"
#include "storage/store_profile.h"
#include "storage/store_promises.h"
#include "storage/store_user_events.h"
#include "support/captured_log.h"
#include "support/recording_outlet.h"
#include "support/scoped_tz.h"
#include "support/store_seed.h"
#include "support/tool_harness.h"
#include "util/clock.h"
#include "util/local_dates.h"

namespace orvane::life {
namespace {

using test::FakeReply;
using test::utc;

class PromiseSteps : public ::testing::Test {
protected:
    storage::Store& store() { return h.store(); }
    const std::string& persona() const { return h.persona.id; }

    // A user chat message she has read.
    std::int64_t user_says(std::string_view text, std::int64_t at) {
        const std::int64_t id = test::add_message(store(), persona(), "user", text, at);
        EXPECT_TRUE(store().meta().set_meta("chat_read_" + persona(), std::to_string(id)));
        return id;
    }
    std::vector<storage::Promise> pending() {
        auto rows = store().promises().due_promises(std::numeric_limits<std::int64_t>::max());
        EXPECT_TRUE(rows);
        return rows ? *rows : std::vector<storage::Promise>{};
    }
    std::int64_t count_events(std::string_view kind) {
        auto events = store().events().recent_events(persona(), 1000);
        EXPECT_TRUE(events);
        return std::count_if(events->begin(), events->end(), [&](const auto& e) { return e.kind == kind; });
    }

    test::ScopedTz tz{"UTC"};
    util::ScopedNow now{utc(2026, 3, 10, 12)};
    test::ToolHarness h;
    test::RecordingOutlet recorded;
};

TEST_F(PromiseSteps, TheComfortNoteIsDecidedOncePerDateForTheFirstMorningAfter) {
    struct Case {
        std::string name;
        int hour, minute;
        NightFlags night;
        std::optional<std::string> distress;  // a user message an hour earlier
        std::optional<std::int64_t> trigger;  // none: nothing arranged
        std::string excerpt;
    };
    const std::vector<Case> cases = {
        {"small hours with distress",
         2,
         30,
         {},
         "最近连续失眠，好累",
         utc(2026, 3, 10, 9, 30),
         "最近连续失眠，好累"},
        {"late evening working late",
         23,
         30,
         {.working_late = true},
         "吃不下饭",
         utc(2026, 3, 11, 9, 30),
         "吃不下饭"},
        {"working late without distress", 23, 30, {.working_late = true}, std::nullopt, std::nullopt, ""},
        {"fun at 23:30 without distress",
         23,
         30,
         {.recreational_late = true},
         std::nullopt,
         std::nullopt,
         ""},
        {"fun at 03:00 without distress",
         3,
         0,
         {.recreational_late = true},
         std::nullopt,
         utc(2026, 3, 10, 9, 30),
         "昨晚很晚了 TA 还在刷娱乐内容没睡"},
        {"daytime with distress", 14, 0, {}, "连续失眠", std::nullopt, ""},
    };
    int day = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A day of its own for each case, so that the date gates do not meet.
        const std::int64_t at = utc(2026, 4, day++, c.hour, c.minute);
        const std::int64_t shift = at - utc(2026, 3, 10, c.hour, c.minute);
        now.set(at);
        if (c.distress) {
            user_says(*c.distress, at - 3600);
        }
        arrange_comfort_note(store(), persona(), at, c.night);
        const std::string key = comfort_note_key(util::local_date_string(at));
        auto notes = pending();
        if (!c.trigger) {
            EXPECT_FALSE(store().meta().get_meta(key));
            EXPECT_TRUE(notes.empty());
            continue;
        }
        EXPECT_EQ(store().meta().get_meta(key), "1");
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(notes[0].trigger_at, *c.trigger + shift);
        EXPECT_EQ(notes[0].text, kComfortNoteText);
        EXPECT_EQ(notes[0].source_channel, "note");
        EXPECT_EQ(
            notes[0].source_context,
            fmt::format("清晨温柔纸条（低谷 register，系统派生）。{}走心鼓励，引用 TA 昨晚说过的原话（{}）——"
                        "同住的天然知晓才说得出口；绝不引用任何监测/"
                        "程序感知细节，别提「我看到你熬夜」这类只有监测才知道的话；"
                        "写完别追问今天怎么样。",
                        reply::kNoteWritingGuidance, c.excerpt));
        // A second pass the same day changes nothing.
        arrange_comfort_note(store(), persona(), at + 60, c.night);
        EXPECT_EQ(pending().size(), 1u);
        ASSERT_TRUE(store().promises().cancel_promise(notes[0].id));
    }
}

TEST_F(PromiseSteps, AComfortNoteThatRepeatsAPendingOneIsRefusedAndTheDayStaysDecided) {
    test::CapturedLog log;
    const std::int64_t at = utc(2026, 3, 10, 2, 30);
    now.set(at);
    user_says("不想活了", at - 600);
    arrange_comfort_note(store(), persona(), at, {});
    ASSERT_EQ(pending().size(), 1u);
    EXPECT_NE(pending()[0].source_context.find("不想活了"), std::string::npos);

    const std::int64_t next_night = utc(2026, 3, 11, 3, 0);
    now.set(next_night);
    user_says("又连续失眠", next_night - 600);
    arrange_comfort_note(store(), persona(), next_night, {});
    EXPECT_EQ(pending().size(), 1u);
    EXPECT_EQ(store().meta().get_meta(comfort_note_key("2026-03-11")), "1");
    EXPECT_EQ(log.lines_with("[note] 坏夜清晨纸条未立成（清晨纸条承诺落库失败：").size(), 1u);
}

class DuePromises : public PromiseSteps {
protected:
    PromiseStepServices services() {
        reply::PromiseRoundServices rounds{app, h.temp.shared(), [this] { return h.persona; }};
        rounds.sleep = [](std::chrono::milliseconds) {};
        return PromiseStepServices{rounds, runtime, in_flight};
    }
    // Booked at `made`, due at `due`.
    std::int64_t promise_due(std::int64_t due, std::string_view text, std::string_view repeat = "",
                             std::int64_t goal_id = 0, std::string_view fallback = "") {
        now.set(due - 60);
        auto id = goal_id > 0 ? store().promises().add_goal_promise(persona(), due, text, "", repeat, goal_id,
                                                                    fallback)
                              : store().promises().add_promise(persona(), due, text, "wechat", "", repeat);
        EXPECT_TRUE(id) << id.error().message;
        return id ? *id : 0;
    }
    // Runs one pass of the step at `at` and waits until its rounds are over.
    void pass(std::int64_t at) {
        now.set(at);
        process_due_promises(services(), at);
        runtime.run_on([] {});  // one pool thread: the rounds posted before have ended
    }
    std::string status(std::int64_t id) { return test::promise_row(store(), id).status; }

    tools::ToolApp app = h.app();
    util::AsyncRuntime runtime{1};
    std::shared_ptr<PromiseRoundsInFlight> in_flight = std::make_shared<PromiseRoundsInFlight>();
};

TEST_F(DuePromises, APromiseMoreThanAWeekLateIsCancelledWithoutARoundAndADailyOneEndsThere) {
    h.fake.on("/v1/chat", FakeReply::json({{"content", "到点啦"}}));
    const std::int64_t at = utc(2026, 3, 20, 12);
    const std::int64_t late = promise_due(at - 8 * 86'400, "八天前的事");
    const std::int64_t daily = promise_due(at - 8 * 86'400 - 60, "每天喝水", "daily");
    const std::int64_t recent = promise_due(at - 6 * 86'400, "六天前的事");
    test::CapturedLog log;
    pass(at);
    EXPECT_EQ(status(late), "cancelled");
    EXPECT_EQ(status(daily), "cancelled");
    EXPECT_EQ(status(recent), "done");
    EXPECT_EQ(log.lines_with(fmt::format("[promise] 承诺 #{} 已过期 8 天", late)).size(), 1u);
    EXPECT_TRUE(pending().empty());  // no next occurrence of the daily one
    EXPECT_EQ(h.fake.requests_to("/v1/chat").size(), 1u);
}

TEST_F(DuePromises, ADailyGoalReminderIsKeptSilentlyWhenItWouldOnlyAddPressure) {
    h.fake.on("/v1/chat", FakeReply::json({{"content", "打卡啦"}}));
    const std::int64_t at = utc(2026, 3, 10, 20);
    auto goal_with = [&](std::optional<std::int64_t> target) {
        now.set(at - 3600);
        return test::add_goal(store(), storage::Goal{.persona_id = persona(),
                                                     .title = "背单词",
                                                     .note = "每晚 20 个",
                                                     .target_at = target,
                                                     .checkin_min = 20 * 60,
                                                     .created_at = at - 3600});
    };
    auto anchor_at = [&](std::int64_t when) {
        now.set(at - 3600);
        auto id = store().user_events().upsert_scenario_anchor(persona(), "exam_kaoyan", "考研", when,
                                                               "stated", "TA 说的", "", at - 3600);
        ASSERT_TRUE(id) << id.error().message;
    };

    // Checked in today: kept, tomorrow's reminder booked, no round.
    const std::int64_t checked_goal = goal_with(std::nullopt);
    ASSERT_TRUE(
        store().goals().record_goal_checkin(checked_goal, persona(), "2026-03-10", "user", "", at - 3600));
    const std::int64_t checked = promise_due(at, "打卡提醒", "daily", checked_goal, "该打卡啦");

    // The exam three days ahead, the goal's target within 15 days of it: no round.
    anchor_at(at + 3 * 86'400);
    const std::int64_t near_goal = goal_with(at + 10 * 86'400);
    const std::int64_t near = promise_due(at, "打卡提醒二", "daily", near_goal, "该打卡啦");
    // A goal 16 days from the exam gets its round.
    const std::int64_t far_goal = goal_with(at + 3 * 86'400 + 16 * 86'400);
    const std::int64_t far = promise_due(at, "打卡提醒三", "daily", far_goal, "该打卡啦");

    test::CapturedLog log;
    pass(at);
    EXPECT_EQ(status(checked), "done");
    EXPECT_EQ(status(near), "done");
    EXPECT_EQ(status(far), "done");
    EXPECT_EQ(
        log.lines_with(fmt::format("[goal] 目标 #{} 今天已打卡，到点提醒静默跳过", checked_goal)).size(), 1u);
    EXPECT_EQ(log.lines_with(fmt::format("[goal] 目标 #{} 与锚点同战场", near_goal)).size(), 1u);
    EXPECT_TRUE(log.lines_with(fmt::format("[goal] 目标 #{} 与锚点同战场", far_goal)).empty());
    EXPECT_EQ(h.fake.requests_to("/v1/chat").size(), 1u);
    // Each daily reminder has its next occurrence.
    EXPECT_EQ(pending().size(), 3u);
}

TEST_F(DuePromises, AnExamTwentyDaysAheadDoesNotSoftenTheReminder) {
    h.fake.on("/v1/chat", FakeReply::json({{"content", "打卡啦"}}));
    const std::int64_t at = utc(2026, 3, 10, 20);
    now.set(at - 3600);
    ASSERT_TRUE(store().user_events().upsert_scenario_anchor(persona(), "exam_kaoyan", "考研",
                                                             at + 20 * 86'400, "stated", "e", "", at - 3600));
    const std::int64_t goal = test::add_goal(store(), storage::Goal{.persona_id = persona(),
                                                                    .title = "背单词",
                                                                    .target_at = at + 25 * 86'400,
                                                                    .checkin_min = 0,
                                                                    .created_at = at - 3600});
    promise_due(at, "打卡提醒", "daily", goal, "该打卡啦");
    pass(at);
    EXPECT_EQ(h.fake.requests_to("/v1/chat").size(), 1u);
}

TEST_F(DuePromises, AFailedRoundLeavesThePromisePendingUntilAPassDeliversIt) {
    const std::int64_t at = utc(2026, 3, 10, 20);
    const std::int64_t goal = test::add_goal(
        store(),
        storage::Goal{.persona_id = persona(), .title = "早睡", .checkin_min = -1, .created_at = at - 3600});
    // A goal's reminder without a fallback text sends nothing when the gateway is down.
    const std::int64_t id = promise_due(at, "早睡提醒", "", goal, "");
    h.fake.on("/v1/chat", FakeReply::json({{"error", "busy"}}, 503));
    pass(at);
    EXPECT_EQ(status(id), "pending");
    EXPECT_TRUE(test::assistant_messages(store(), persona()).empty());
    EXPECT_EQ(count_events("promise_kept"), 0);

    h.fake.on("/v1/chat", FakeReply::json({{"content", "该睡啦，晚安"}}));
    pass(at + 30);
    pass(at + 60);
    EXPECT_EQ(status(id), "done");
    auto said = test::assistant_messages(store(), persona());
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].content, "该睡啦，晚安");
    EXPECT_EQ(count_events("promise_kept"), 1);

    // A plain promise's first failure delivers its own text once.
    const std::int64_t plain = promise_due(at + 120, "八点啦，喝水");
    h.fake.on("/v1/chat", FakeReply::json({{"error", "busy"}}, 503));
    pass(at + 120);
    pass(at + 150);
    EXPECT_EQ(status(plain), "done");
    EXPECT_EQ(test::assistant_messages(store(), persona()).size(), 2u);
    EXPECT_EQ(count_events("promise_kept"), 2);
}

TEST_F(DuePromises, ARoundStillRunningIsNotJoinedByASecondOne) {
    const std::int64_t at = utc(2026, 3, 10, 20);
    const std::int64_t id = promise_due(at, "提醒 TA 喝水");
    h.fake.on("/v1/chat", FakeReply::json({{"content", "喝水啦"}}).after(std::chrono::milliseconds(300)));
    now.set(at);
    process_due_promises(services(), at);
    ASSERT_TRUE(h.fake.wait_for_requests(1, std::chrono::seconds(10)));
    process_due_promises(services(), at + 30);
    pass(at + 60);
    EXPECT_EQ(status(id), "done");
    EXPECT_EQ(h.fake.requests_to("/v1/chat").size(), 1u);
    EXPECT_EQ(test::assistant_messages(store(), persona()).size(), 1u);
}

TEST_F(PromiseSteps, UserEventsAreDroppedAfterFourteenDaysAndWokenOnceOnTheirDay) {
    const std::int64_t at = utc(2026, 3, 10, 8);
    const std::int64_t today = test::add_user_event(store(), persona(), "下午面试", utc(2026, 3, 10, 18));
    const std::int64_t high =
        test::add_user_event(store(), persona(), "晚上考试", utc(2026, 3, 10, 20), "open", "high");
    const std::int64_t tomorrow = test::add_user_event(store(), persona(), "明天体检", utc(2026, 3, 11, 9));
    const std::int64_t stale_open = test::add_user_event(store(), persona(), "老事", at - 15 * 86'400);
    const std::int64_t stale_asked =
        test::add_user_event(store(), persona(), "问过的老事", at - 15 * 86'400, "asked");
    const std::int64_t fresh = test::add_user_event(store(), persona(), "前几天的事", at - 13 * 86'400);
    test::CapturedLog log;
    process_user_events(store(), persona(), at, recorded.outlet);
    EXPECT_EQ(recorded.lines(),
              (std::vector<std::string>{"user_event_due|晚上考试", "user_event_due|下午面试"}));
    EXPECT_EQ(log.lines_with("[user_events] 过期 2 条（超过 14 天无结果）自动 dropped").size(), 1u);
    EXPECT_EQ(log.lines_with(fmt::format("[user_events] 事件 #{} 到点唤醒 len=4", today)).size(), 1u);

    auto events = store().user_events().open_user_events(persona());
    ASSERT_TRUE(events);
    std::vector<std::int64_t> open_ids;
    for (const auto& e : *events) {
        open_ids.push_back(e.id);
        if (e.id == today || e.id == high) {
            EXPECT_EQ(e.last_woke_at, at);
        }
    }
    std::sort(open_ids.begin(), open_ids.end());
    EXPECT_EQ(open_ids, (std::vector<std::int64_t>{today, high, tomorrow, fresh}));
    (void)stale_open;
    (void)stale_asked;

    recorded.clear();
    process_user_events(store(), persona(), at + 3600, recorded.outlet);
    EXPECT_TRUE(recorded.lines().empty());
}

TEST_F(PromiseSteps, AGoalsTargetDayAndABrokenStreakAreToldOnce) {
    const std::int64_t at = utc(2026, 3, 10, 9);
    const std::int64_t target = test::add_goal(store(), storage::Goal{.persona_id = persona(),
                                                                      .title = "交论文",
                                                                      .note = "一起冲",
                                                                      .target_at = utc(2026, 3, 10, 23),
                                                                      .created_at = 1});
    const std::int64_t broken = test::add_goal(
        store(),
        storage::Goal{.persona_id = persona(), .title = "跑步", .checkin_min = 7 * 60, .created_at = 2});
    const std::int64_t kept = test::add_goal(
        store(),
        storage::Goal{.persona_id = persona(), .title = "喝水", .checkin_min = 9 * 60, .created_at = 3});
    const std::int64_t no_checkins = test::add_goal(
        store(), storage::Goal{.persona_id = persona(), .title = "读书", .checkin_min = -1, .created_at = 4});
    for (const char* day : {"2026-03-06", "2026-03-07", "2026-03-08"}) {
        ASSERT_TRUE(store().goals().record_goal_checkin(broken, persona(), day, "user", "", at));
        ASSERT_TRUE(store().goals().record_goal_checkin(no_checkins, persona(), day, "user", "", at));
    }
    ASSERT_TRUE(store().goals().record_goal_checkin(kept, persona(), "2026-03-08", "user", "", at));
    ASSERT_TRUE(store().goals().record_goal_checkin(kept, persona(), "2026-03-09", "user", "", at));

    process_goals(store(), persona(), at, recorded.outlet);
    EXPECT_EQ(recorded.lines(),
              (std::vector<std::string>{"goal_target_day|交论文|一起冲", "goal_streak_broken|跑步|3"}));
    recorded.clear();
    process_goals(store(), persona(), at + 3600, recorded.outlet);
    EXPECT_TRUE(recorded.lines().empty());
    auto goal = store().goals().get_goal(target);
    ASSERT_TRUE(goal && *goal);
    EXPECT_EQ((*goal)->last_target_woke_day, "2026-03-10");
}

TEST_F(PromiseSteps, AnAnchorsDayWakesOnceEvenAfterARestart) {
    const std::int64_t at = utc(2026, 3, 10, 7);
    auto id = store().user_events().upsert_scenario_anchor(persona(), "exam_gaokao", "高考",
                                                           utc(2026, 3, 10, 9), "stated", "e", "", at);
    ASSERT_TRUE(id);
    ASSERT_TRUE(store().user_events().upsert_scenario_anchor(persona(), "job_pressure", "述职",
                                                             utc(2026, 3, 11, 9), "stated", "e", "", at));
    process_anchor_days(store(), persona(), at, recorded.outlet);
    process_anchor_days(store(), persona(), at + 30, recorded.outlet);
    EXPECT_EQ(recorded.lines(), (std::vector<std::string>{"scenario_anchor_day|高考"}));
    EXPECT_EQ(store().meta().get_meta(fmt::format("anchor_woke:{}:2026-03-10", *id)), "1");
}

TEST_F(PromiseSteps, TheProgressScanStartsOncePerPersonaAndDay) {
    util::AsyncRuntime runtime{1};
    h.fake.on("/v1/distill", "progress_scan",
              FakeReply::json(
                  {{"text", "{\"hit\": true, \"old\": \"很怕当众发言\", \"now\": \"主动讲了十分钟\"}"}}));
    ASSERT_TRUE(store().profile().reinforce_user_profile(persona(), "在意的事", "很怕当众发言", false));
    user_says("今天组会我主动讲了十分钟", utc(2026, 3, 10, 11));
    for (std::int64_t at : {utc(2026, 3, 10, 12), utc(2026, 3, 10, 12, 30), utc(2026, 3, 11, 0, 1)}) {
        now.set(at);
        start_progress_scan(h.gateway, runtime, h.temp.shared(), recorded.outlet.user_progress, persona(),
                            at);
        runtime.run_on([] {});
    }
    EXPECT_EQ(h.fake.requests_to("/v1/distill").size(), 2u);
    EXPECT_EQ(store().meta().get_meta("progress_scan_day_" + persona()), "2026-03-11");
    EXPECT_EQ(recorded.lines(), (std::vector<std::string>{"user_progress|很怕当众发言|主动讲了十分钟",
                                                          "user_progress|很怕当众发言|主动讲了十分钟"}));
}

}  // namespace
}  // namespace orvane::life
