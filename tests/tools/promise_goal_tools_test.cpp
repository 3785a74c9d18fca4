#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "storage/records/goals.h"
#include "storage/records/promises.h"
#include "storage/store.h"
#include "storage/store_goals.h"
#include "storage/store_promises.h"
#include "support/scoped_tz.h"
#include "support/tool_harness.h"
#include "util/clock.h"
#include "util/textutil.h"

namespace orvane::tools {
namespace {

using test::utc;

class PromiseToolsTest : public ::testing::Test {
protected:
    std::string run(std::string_view name, const nlohmann::json& arguments) {
        return test::run_registry_tool(name, arguments, harness.context(), effects);
    }
    std::vector<storage::Promise> pending() {
        auto promises = harness.store().promises().upcoming_promises(harness.persona.id, 100);
        EXPECT_TRUE(promises.has_value());
        return promises.value_or(std::vector<storage::Promise>{});
    }
    std::int64_t add(std::int64_t at, std::string_view text) {
        auto id = harness.store().promises().add_promise(harness.persona.id, at, text, "wechat", "", "");
        EXPECT_TRUE(id.has_value());
        return id.value_or(0);
    }

    test::ScopedTz tz{"UTC"};
    std::int64_t now = utc(2026, 12, 19, 20, 0, 30);
    util::ScopedNow clock{now};
    test::ToolHarness harness;
    RoundEffects effects;
};

TEST_F(PromiseToolsTest, SetTimerResolvesTheThreeFormsAndStagesOneTimer) {
    struct Row {
        const char* trigger;
        std::optional<std::int64_t> at;  // none: the format text
    };
    const Row rows[] = {
        {"20:00", utc(2026, 12, 20, 20, 0)},
        {"20:01", utc(2026, 12, 19, 20, 1)},
        {"2026-12-25", utc(2026, 12, 25, 9, 0)},
        {"2026-12-25T21:00", utc(2026, 12, 25, 21, 0)},
        {"+30m", now + 1800},
        {"730d", now + 63'072'000},
        {"30M", std::nullopt},
        {"-30m", std::nullopt},
        {"30 m", std::nullopt},
        {"0m", std::nullopt},
        {"1000d", std::nullopt},
        {"八点半", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.trigger);
        effects = {};
        const std::string text = run("set_timer", {{"text", "喝水"}, {"trigger", row.trigger}});
        if (row.at) {
            EXPECT_EQ(text, fmt::format("约定已记下，到点（{}）会兑现。", row.trigger));
            ASSERT_TRUE(effects.timer.has_value());
            EXPECT_EQ(effects.timer->trigger_at, *row.at);
        } else {
            EXPECT_EQ(text.rfind("约定的时间格式不对，这条没记下。", 0), 0u) << text;
            EXPECT_FALSE(effects.timer.has_value());
        }
    }
    EXPECT_EQ(run("set_timer", {{"text", "喝水"}, {"trigger", "731d"}}),
              "约定时间超过 2 年了，我没法记那么久——换个近一点的时间，或者写成 ISO 日期（YYYY-MM-DD）");
    // A time that has passed is refused here, where the model still hears it.
    effects = {};
    EXPECT_EQ(run("set_timer", {{"text", "喝水"}, {"trigger", "2026-01-01T08:00"}}),
              "约定时间「2026-01-01T08:00」已经过去了，这条没记下。换一个从现在往后的时间，确认后再记。");
    EXPECT_FALSE(effects.timer.has_value());
    EXPECT_TRUE(pending().empty());  // set_timer only stages
}

TEST_F(PromiseToolsTest, SetTimerRepeatAndTheLastCallWins) {
    EXPECT_EQ(run("set_timer", {{"text", "早安"}, {"trigger", "8:30"}, {"repeat", "Every_Day"}}),
              "约定已记下，到点（8:30）会兑现，以后每天都算数。");
    EXPECT_EQ(effects.timer->repeat, "daily");
    EXPECT_EQ(run("set_timer", {{"text", "晚安"}, {"trigger", "23:00"}, {"repeat", "monthly"}}),
              "约定已记下，到点（23:00）会兑现。");
    EXPECT_EQ(effects.timer, (StagedTimer{"晚安", utc(2026, 12, 19, 23, 0), ""}));
    EXPECT_EQ(run("set_timer", {{"text", "  "}, {"trigger", "8:30"}}).rfind("invalid: ", 0), 0u);
}

TEST_F(PromiseToolsTest, SetTimerRefusesDuplicates) {
    const std::int64_t id = add(utc(2026, 12, 20, 21, 0, 10), "一起听歌");
    EXPECT_EQ(run("set_timer", {{"text", "别的事"}, {"trigger", "2026-12-20T21:00"}}),
              fmt::format("这条没记下：这个时间点已经有约定了——#{}（12-20 21:00「一起听歌」）。别重复记；TA "
                          "是在改时间的话，先调 cancel_timer 取消那条旧的，再重新记新的。",
                          id));
    EXPECT_EQ(run("set_timer", {{"text", "一起 听歌 吧！"}, {"trigger", "2026-12-22T10:00"}})
                  .find("同一件事已经记过了"),
              std::string("这条没记下：").size());
    EXPECT_FALSE(effects.timer.has_value());
}

TEST_F(PromiseToolsTest, ListAndCancel) {
    EXPECT_EQ(run("list_timer", {}), "你目前没有任何立过的约定（list 为空），可以放心记新的。");
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 25; ++i) {
        ids.push_back(add(now + 3600 * (i + 1), fmt::format("第{}件", i)));
    }
    const std::string listed = run("list_timer", {"ignored"});
    EXPECT_EQ(listed.rfind("你立过的约定（共 20 条）：\n", 0), 0u);
    EXPECT_NE(listed.find(fmt::format("#{} 12-19 21:00「第0件」", ids[0])), std::string::npos);
    EXPECT_EQ(listed.find("第20件"), std::string::npos);

    EXPECT_EQ(run("cancel_timer", {{"id", ids[3]}}),
              fmt::format("已取消约定 #{}（12-20 00:00「第3件」）。改时间的话，紧接着调 set_timer 记新的。",
                          ids[3]));
    EXPECT_EQ(pending().size(), 24u);
    EXPECT_EQ(
        run("cancel_timer", {{"id", ids[3]}}),
        fmt::format("没有找到 id={} 的未到期约定（可能已兑现/已取消/不是你的）——先调 list_timer 核对一下。",
                    ids[3]));
    // Past due but still pending: not among the upcoming ones.
    clock.set(now + 3601);
    EXPECT_EQ(run("cancel_timer", {{"id", ids[0]}}).rfind("没有找到", 0), 0u);

    for (const nlohmann::json& bad :
         {nlohmann::json{{"id", "12"}}, nlohmann::json{{"id", 0}}, nlohmann::json{{"id", -3}},
          nlohmann::json{{"id", 2.5}}, nlohmann::json::parse(R"({"id": 18446744073709551615})"),
          nlohmann::json{}}) {
        EXPECT_EQ(run("cancel_timer", bad).rfind("invalid: ", 0), 0u) << bad;
    }
}

TEST_F(PromiseToolsTest, SetConditionStoresAtOnce) {
    const std::string stored = run("set_condition", {{"text", "拍意面发你"}, {"condition", "time : 30m"}});
    auto promises = pending();
    ASSERT_EQ(promises.size(), 1u);
    EXPECT_EQ(stored,
              fmt::format("约定已记下（编号 {}，promises 表）：到点（30m）会提醒你兑现「拍意面发你」。",
                          promises[0].id));
    EXPECT_EQ(promises[0].trigger_at, now + 1800);
    EXPECT_EQ(promises[0].repeat, "");

    for (const char* condition : {"TIME:30m", "work_done", "work_done:3", "time:", "time：30m"}) {
        EXPECT_EQ(run("set_condition", {{"text", "x"}, {"condition", condition}}),
                  fmt::format(
                      "条件「{}」没识别出来，这条约定没记下。现在 set_condition 只接 time:<预估时间点> "
                      "一种格式，时间只收三种标准写法：time:5m / time:30m / time:13:00 / "
                      "time:2026-12-25T09:00（HH:MM 24 小时制、ISO 日期时间、Nm/Nh/Nd "
                      "相对偏移）；时段词自己换算成 24 小时制，别写「晚上 8 "
                      "点」这类自然语言。事件型承诺（煮完面、画完稿、下班到家）靠你自己预估时间，写到 time: "
                      "后面；估不出就别强记，照实跟 TA 说没记下。",
                      condition));
    }
    EXPECT_EQ(run("set_condition", {{"text", "x"}, {"condition", "time:明天"}})
                  .rfind("failure: time 模式触发器「明天」", 0),
              0u);
    EXPECT_EQ(run("set_condition", {{"text", "x"}, {"condition", "time:2026-01-01T08:00"}}),
              "failure: 这条约定没记成（时间已过/超过 2 年）。换个时间。");
    EXPECT_EQ(run("set_condition", {{"text", "拍意面发你"}, {"condition", "time:13:00"}}),
              "failure: 这条约定没记成（时间已过/超过 2 年）。换个时间。");
    EXPECT_EQ(pending().size(), 1u);
}

class GoalToolsTest : public PromiseToolsTest {
protected:
    std::optional<storage::Goal> goal_named(std::string_view title) {
        auto found = harness.store().goals().find_active_goal(harness.persona.id, title);
        EXPECT_TRUE(found.has_value());
        return found ? *found : std::nullopt;
    }
};

TEST_F(GoalToolsTest, SetGoalStoresTheGoalItsRemindersAndAnswersLineByLine) {
    const std::string text = run("set_goal", {{"title", "一起每天学 4 小时"},
                                              {"note", "每晚各自学，到点汇报"},
                                              {"checkin", "21:00"},
                                              {"target", "2027-01-18"},
                                              {"fallback", "到点啦，我坐下了"}});
    EXPECT_EQ(text,
              "目标《一起每天学 4 小时》已立下；每天 21:00 "
              "你们会互相打卡（到点系统提醒你，不用你守着时间）；节点是 "
              "2027-01-18（还有 30 天）；想调整或不继续了，跟 TA 说一声就行。");
    auto goal = goal_named("一起每天学 4 小时");
    ASSERT_TRUE(goal);
    EXPECT_EQ(goal->checkin_min, 1260);
    EXPECT_EQ(goal->target_at, utc(2027, 1, 18, 12, 0));
    EXPECT_EQ(goal->kind, "custom");
    auto reminders = pending();
    ASSERT_EQ(reminders.size(), 1u);
    EXPECT_EQ(reminders[0].trigger_at, utc(2026, 12, 19, 21, 0));
    EXPECT_EQ(reminders[0].repeat, "daily");
    EXPECT_EQ(reminders[0].goal_id, goal->id);
    EXPECT_EQ(reminders[0].fallback_text, "到点啦，我坐下了");
    EXPECT_EQ(reminders[0].text, "和 TA 说好每天 21:00 一起打卡：《一起每天学 4 小时》");

    // At 21:00:10 today's 21:00 has passed: the first reminder is tomorrow's.
    clock.set(utc(2026, 12, 19, 21, 0, 10));
    run("set_goal", {{"title", "一起跑步"}, {"note", "n"}, {"checkin", "21:00"}, {"fallback", "f"}});
    reminders = pending();
    ASSERT_EQ(reminders.size(), 1u);  // the first goal's reminder is due now, no longer upcoming
    EXPECT_EQ(reminders[0].trigger_at, utc(2026, 12, 20, 21, 0));
}

TEST_F(GoalToolsTest, SetGoalRules) {
    struct Row {
        nlohmann::json arguments;
        std::string answer_start;
    };
    const Row rows[] = {
        {{{"title", "一起考研"}, {"note", "n"}}, "「一起考研」是 TA 自己的战场"},
        {{{"title", "考研冲刺"}, {"note", "n"}}, "目标《考研冲刺》已立下"},
        {{{"title", "t1"}, {"note", "n"}, {"target", "2026/12/18"}},
         "目标《t1》已立下；节点是 2026-12-18（还有 0 天）"},
        {{{"title", "t2"}, {"note", "n"}, {"checkin", "21:00:00"}}, "打卡时刻「21:00:00」没识别出来"},
        {{{"title", "t2"}, {"note", "n"}, {"checkin", "9点"}}, "打卡时刻「9点」没识别出来"},
        {{{"title", "t2"}, {"note", "n"}, {"checkin", "9:05"}}, "还差一句断网兜底话"},
        {{{"title", "t2"}, {"note", "n"}, {"start", "1h"}}, "还差一句断网兜底话"},
        {{{"title", "t2"}, {"note", "n"}, {"start", "2026-01-01T08:00"}, {"fallback", "f"}},
         "开工时间已经过了"},
        {{{"title", "t2"}, {"note", "n"}, {"end", "下周"}}, "收尾时间「下周」格式不对"},
        {{{"title", "t2"}, {"note", "n"}, {"target", "年底"}}, "目标节点「年底」没识别出来"},
        {{{"title", "t3"}, {"note", "n"}, {"end", "6h"}, {"kind", "fitness"}},
         "目标《t3》已立下；收尾时间到点系统会提醒你；"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.arguments.dump());
        const std::string answer = run("set_goal", row.arguments);
        EXPECT_EQ(answer.rfind(row.answer_start, 0), 0u) << answer;
    }
    EXPECT_EQ(goal_named("t3")->kind, "fitness");
    EXPECT_FALSE(goal_named("t2"));
    std::string title;
    for (int i = 0; i < 41; ++i) {
        title += "字";
    }
    EXPECT_EQ(run("set_goal", {{"title", title}, {"note", "n"}}).rfind("invalid: ", 0), 0u);
    title.resize(120);
    EXPECT_EQ(run("set_goal", {{"title", title}, {"note", "n"}}).rfind("目标《", 0), 0u);
}

TEST_F(GoalToolsTest, AtMostFiveActiveGoalsAlsoWhenTwoArriveAtOnce) {
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(run("set_goal", {{"title", fmt::format("g{}", i)}, {"note", "n"}}).rfind("目标《", 0), 0u);
    }
    std::vector<std::string> answers(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&, i, context = harness.context()] {
            RoundEffects own;
            answers[i] = test::run_registry_tool(
                "set_goal", {{"title", fmt::format("late{}", i)}, {"note", "n"}}, context, own);
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const int set =
        std::count_if(answers.begin(), answers.end(), [](const auto& a) { return a.starts_with("目标《"); });
    EXPECT_EQ(set, 1) << answers[0] << " / " << answers[1];
    EXPECT_EQ(harness.store().goals().active_goals(harness.persona.id)->size(), 5u);
    EXPECT_EQ(run("goal_status", {{"goal", "g0"}, {"status", "dropped"}}),
              "已把《g0》放下，相关的每日提醒也一并撤了。");
    EXPECT_EQ(run("set_goal", {{"title", "g5"}, {"note", "n"}}).rfind("目标《g5》已立下", 0), 0u);
}

TEST_F(GoalToolsTest, CheckinsKeepOneRowPerDayAndWhoAndCountTheStreak) {
    run("set_goal", {{"title", "一起学英语"}, {"note", "n"}});
    const std::int64_t id = goal_named("一起学英语")->id;
    EXPECT_EQ(run("goal_checkin", {{"goal", "英语"}, {"who", "user"}, {"content", "背了 50 个词"}}),
              "记下了：《一起学英语》今天打卡（TA 完成，背了 50 个词）——已经连续 1 天。");
    std::int64_t created_at = 0;
    harness.store().with_connection([&](storage::sql::Connection& connection) {
        created_at = *storage::sql::query_int64(connection, "SELECT created_at FROM goal_checkins");
    });
    clock.set(now + 60);
    EXPECT_EQ(
        run("goal_checkin", {{"goal", std::to_string(id)}, {"who", "user"}, {"content", "背了 80 个词"}}),
        "记下了：《一起学英语》今天打卡（TA 完成，背了 80 个词）——已经连续 1 天。");
    EXPECT_EQ(run("goal_checkin", {{"goal", "一起学英语"}}),
              "记下了：《一起学英语》今天打卡（你们都完成，完成了当天任务）——已经连续 1 天。");
    harness.store().with_connection([&](storage::sql::Connection& connection) {
        EXPECT_EQ(*storage::sql::query_int64(connection, "SELECT COUNT(*) FROM goal_checkins"), 2);
        EXPECT_EQ(*storage::sql::query_int64(
                      connection,
                      "SELECT created_at FROM goal_checkins WHERE who = 'user' AND content = '背了 80 个词'"),
                  created_at);
    });
    clock.set(now + 86'400);
    EXPECT_NE(run("goal_checkin", {{"goal", "一起学英语"}, {"who", "character"}}).find("已经连续 2 天"),
              std::string::npos);
    clock.set(now + 4 * 86'400);
    EXPECT_NE(run("goal_checkin", {{"goal", "一起学英语"}, {"who", "character"}}).find("已经连续 1 天"),
              std::string::npos);

    EXPECT_EQ(run("goal_checkin", {{"goal", "跑步"}}),
              "没找到「跑步」这个目标。现在进行中的有：《一起学英语》。");
    for (const nlohmann::json& bad :
         {nlohmann::json{{"goal", "x"}, {"who", "USER"}}, nlohmann::json{{"goal", "x"}, {"who", ""}},
          nlohmann::json{{"who", "user"}}}) {
        EXPECT_EQ(run("goal_checkin", bad).rfind("invalid: ", 0), 0u) << bad;
    }
}

TEST_F(GoalToolsTest, EndingAGoalCancelsItsRemindersAtomically) {
    run("set_goal", {{"title", "早睡"}, {"note", "n"}, {"checkin", "22:30"}, {"fallback", "f"}});
    const std::int64_t id = goal_named("早睡")->id;
    ASSERT_EQ(pending().size(), 1u);

    harness.store().with_connection([](storage::sql::Connection& connection) {
        ASSERT_TRUE(storage::sql::execute(connection,
                                          "CREATE TRIGGER no_cancel BEFORE UPDATE ON promises "
                                          "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    });
    EXPECT_EQ(run("goal_status", {{"goal", "早睡"}, {"status", "done"}}).rfind("failure: 状态没改成：", 0),
              0u);
    EXPECT_EQ(harness.store().goals().get_goal(id)->value().status, "active");
    harness.store().with_connection([](storage::sql::Connection& connection) {
        ASSERT_TRUE(storage::sql::execute(connection, "DROP TRIGGER no_cancel"));
    });

    EXPECT_EQ(run("goal_status", {{"goal", std::to_string(id)}, {"status", "dropped"}}),
              "已把《早睡》放下，相关的每日提醒也一并撤了。");
    EXPECT_TRUE(pending().empty());
    // Ended goals are never found, also by their id.
    EXPECT_EQ(run("goal_checkin", {{"goal", std::to_string(id)}}),
              "你们现在没有进行中的共同目标，这条没记下。");
    EXPECT_EQ(run("goal_status", {{"goal", "早睡"}, {"status", "done"}}),
              "没找到「早睡」这个目标，状态没改。");
    EXPECT_EQ(run("goal_status", {{"goal", "早睡"}, {"status", "finished"}}).rfind("invalid: ", 0), 0u);
}

TEST_F(GoalToolsTest, WildcardsInTheGoalTextMatchAsIfAbsent) {
    run("set_goal", {{"title", "一起读书"}, {"note", "n"}});
    run("set_goal", {{"title", "一起读书会"}, {"note", "n"}});
    EXPECT_EQ(goal_named("读%书")->title, "一起读书");
    EXPECT_EQ(goal_named("一起读书会")->title, "一起读书会");
    EXPECT_EQ(goal_named("_书会")->title, "一起读书会");
}

}  // namespace
}  // namespace orvane::tools
