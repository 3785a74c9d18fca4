#include "reply/person_blocks.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "context_fixture.h"
#include "reply/promise_blocks.h"
#include "reply/user_events.h"
#include "storage/records/goals.h"
#include "storage/store_goals.h"

namespace orvane::reply::testing {
namespace {

std::string repeat(std::string_view piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) {
        text += piece;
    }
    return text;
}

using PromiseBlocks = ContextTest;

TEST_F(PromiseBlocks, SplitsAtSevenDaysAndCapsPendingAtTwelveAndKeptAtSix) {
    // Seen from a second before the minute turns, so that the two land in
    // different minutes (the store refuses two promises in one minute).
    const std::int64_t now = kNow + 59;
    add_promise(now + 604'800, "一周整");
    add_promise(now + 604'801, "多一秒");
    for (int i = 0; i < 11; ++i) {
        add_promise(kNow + 700'000 + i * kDay, fmt::format("远{}", i));
    }
    for (int i = 0; i < 7; ++i) {
        keep_promise(kNow - (i + 1) * kHour, fmt::format("兑现{}", i));
    }
    keep_promise(kNow - 604'801, "太久以前");

    const PromiseLists lists = promise_lists(input(ContextScene::Chat, now));
    ASSERT_EQ(lists.near.size(), 1u);
    EXPECT_TRUE(lists.near[0].ends_with("：一周整")) << lists.near[0];
    ASSERT_EQ(lists.far.size(), 11u);  // 13 pending, the 12 earliest shown
    EXPECT_TRUE(lists.far[0].ends_with("：多一秒"));
    EXPECT_TRUE(lists.far[10].ends_with("：远9"));
    ASSERT_EQ(lists.kept.size(), 6u);
    EXPECT_EQ(lists.kept[0], "03月10日 13:00 已兑现：兑现0");
    EXPECT_EQ(lists.kept[5], "03月10日 08:00 已兑现：兑现5");
}

TEST_F(PromiseBlocks, TheBlockHasItsAdviceEvenWithoutPromisesAndListsWhatThereIs) {
    const std::string empty = append_promises_block(input(ContextScene::Decision), "前文");
    EXPECT_EQ(empty,
              "前文\n\n【约定与承诺】这些是你答应过朋友、到点会做的事。还没到点的约定不要主动提、不要催、"
              "不要说『我正在准备/还没到时间』；到点系统会自动让你兑现。");

    add_promise(kNow + 2 * kHour, "提醒喝水");
    add_promise(kNow + 30 * kDay, "生日祝福");
    keep_promise(kNow - kHour, "发自拍");
    const std::string chat = append_promises_block(input(ContextScene::Chat), "");
    EXPECT_TRUE(chat.starts_with("\n\n【约定与承诺】")) << chat;
    EXPECT_TRUE(contains(chat, "【硬规则·先记后应】"));
    const auto at = [&](std::string_view part) { return chat.find(part); };
    EXPECT_LT(at("【硬规则·先记后应】"), at("\n\n你现在记着的、还没到点的约定"));
    EXPECT_LT(at("\n[近期 7 天内]\n- 03月10日 16:00（还有2小时）：提醒喝水"), at("\n[更远的约定，别忘]\n- "));
    EXPECT_TRUE(chat.ends_with("提起时自然接上就好）：\n- 03月10日 13:00 已兑现：发自拍")) << chat;
}

using GoalBlocks = ContextTest;

TEST_F(GoalBlocks, LinesCarryTargetCheckinTimeStreakLatestCheckinAndTheCutNote) {
    storage::Goal soon;
    soon.persona_id = kPersonaId;
    soon.title = "每天背单词";
    soon.target_at = kNow + 10 * kHour;
    soon.checkin_min = 450;
    soon.note = repeat("背", 90);
    soon.created_at = kNow - 3 * kDay;
    const std::int64_t soon_id = test::add_goal(store(), soon);
    ASSERT_TRUE(
        store().goals().record_goal_checkin(soon_id, kPersonaId, "2026-03-09", "user", "30个", kNow - kDay));
    ASSERT_TRUE(store().goals().record_goal_checkin(soon_id, kPersonaId, "2026-03-10", "both", "", kNow));

    storage::Goal passed;
    passed.persona_id = kPersonaId;
    passed.title = "跑步";
    passed.target_at = kNow - 5 * kDay;
    passed.checkin_min = 1260;
    passed.created_at = kNow - 2 * kDay;
    const std::int64_t passed_id = test::add_goal(store(), passed);
    ASSERT_TRUE(
        store().goals().record_goal_checkin(passed_id, kPersonaId, "2026-03-09", "character", "5公里", kNow));

    storage::Goal open;
    open.persona_id = kPersonaId;
    open.title = "早睡";
    open.created_at = kNow - kDay;
    const std::int64_t open_id = test::add_goal(store(), open);
    ASSERT_TRUE(store().goals().record_goal_checkin(open_id, kPersonaId, "2026-03-10", "user", "", kNow));

    storage::Goal fresh;
    fresh.persona_id = kPersonaId;
    fresh.title = "练琴";
    fresh.checkin_min = 0;
    fresh.created_at = kNow;
    test::add_goal(store(), fresh);

    const std::vector<std::string> lines = goal_lines(input(ContextScene::Chat));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0],
              "- 《每天背单词》，节点 03月11日（还有 1 天），说好每天 07:30 一起打卡，已连续 2 天"
              "（最近一次：今天，你们都完成）。约定：" +
                  repeat("背", 80) + "…");
    EXPECT_EQ(lines[1],
              "- 《跑步》，节点 03月05日（还有 1 天），说好每天 21:00 一起打卡，已连续 1 天"
              "（最近一次：昨天，你完成：5公里）");
    EXPECT_EQ(lines[2], "- 《早睡》");  // no check-in time: neither streak nor check-in
    EXPECT_EQ(lines[3], "- 《练琴》，说好每天 00:00 一起打卡，还没打过第一次卡");

    const std::string chat = append_goals_block(input(ContextScene::Chat), "");
    EXPECT_TRUE(chat.starts_with(
        "\n\n【你们的共同目标】\n这些是你们俩说好一起坚持的事（进度和天数系统都替你们记着）：\n- "
        "《每天背单词》"));
    EXPECT_TRUE(contains(chat, "goal_checkin"));
    EXPECT_TRUE(append_goals_block(input(ContextScene::Proactive), "").ends_with("别把连续天数当 KPI 念。"));
}

TEST_F(GoalBlocks, NoGoalsLeaveTheTextAlone) {
    EXPECT_EQ(append_goals_block(input(ContextScene::Chat), "前文"), "前文");
}

using UserEvents = ContextTest;

TEST_F(UserEvents, FirstFiveOfTheStoreOrderWithTheirUrgency) {
    // Open high-importance events come first in the store's order.
    test::add_user_event(store(), kPersonaId, "  面试。。 ", kNow + kDay, "open", "high");
    test::add_user_event(store(), kPersonaId, " 。", std::nullopt, "open", "high");
    test::add_user_event(store(), kPersonaId, "体检", kNow - kDay, "open", "normal");
    test::add_user_event(store(), kPersonaId, "考试", kNow + 3 * kHour, "open", "normal");
    test::add_user_event(store(), kPersonaId, "等录取结果", std::nullopt, "open", "normal", 1);
    test::add_user_event(store(), kPersonaId, "第六件", std::nullopt, "open", "normal", 9);
    test::add_user_event(store(), kPersonaId, "问过了", kNow + 40 * kDay, "asked", "normal");

    const auto lines = pending_user_events_text(store(), kPersonaId, kNow);
    const std::vector<UserEventLine> expected = {
        {"- 面试（就在明天）", false},
        {"- 体检（03月09日）", false},
        {"- 考试（就是今天）", false},
        {"- 等录取结果（等结果）", false},
    };
    EXPECT_EQ(lines, expected);

    test::add_user_event(store(), "other", "别人的", kNow, "asked");
    const auto others = pending_user_events_text(store(), "other", kNow);
    ASSERT_EQ(others.size(), 1u);
    EXPECT_TRUE(others[0].asked);
}

using MemoryQuery = ContextTest;

TEST_F(MemoryQuery, LastSixReadUserTextsOfTheDayOldestFirst) {
    add_message("user", "昨天之前", kNow - kDay - 1);
    for (int i = 1; i <= 7; ++i) {
        add_message("user", fmt::format("  第{}句 ", i), kNow - 100 + i * 10);
        add_message("assistant", "嗯嗯", kNow - 95 + i * 10);
    }
    add_message("user", "[贴纸]", kNow - 5, "sticker");
    add_message("user", "   ", kNow - 4, "image");
    read_up_to(add_message("user", repeat("长", 90), kNow - 3));
    add_message("user", "还没读到", kNow - 1);

    EXPECT_EQ(memory_query(store(), kPersonaId, kNow), "第3句 第4句 第5句 第6句 第7句 " + repeat("长", 80));
}

using OffchatBrief = ContextTest;

TEST_F(OffchatBrief, ThreeNewestWithinTheBudgetTheNewestAlwaysKept) {
    EXPECT_EQ(offchat_brief(store(), kPersonaId, kNow), "");

    add_message("user", "第一次当面说的话，挺长的一句话", kNow - 4 * kHour, "text", "inperson");
    add_message("user", "第二次当面说的话，挺长的一句话", kNow - 3 * kHour, "text", "inperson");
    add_message("assistant", "你当面说的", kNow - 2 * kHour, "say", "note");
    add_message("user", "第三次当面说的话，挺长的一句话", kNow - 2 * kHour, "text", "inperson");
    add_message("user", "第四次当面说的话，挺长的一句话", kNow - kHour, "text", "inperson");

    EXPECT_EQ(offchat_brief(store(), kPersonaId, kNow),
              "\n\n最近纸条/当面的重点（不是微信聊天；只记有情感或约定价值的内容，别逐条复述）:\n"
              "3月10日 11:00 朋友当面说了句：第二次当面说的话，挺长的一句话\n"
              "3月10日 12:00 朋友当面说了句：第三次当面说的话，挺长的一句话\n"
              "3月10日 13:00 朋友当面说了句：第四次当面说的话，挺长的一句话");

    add_message("user", repeat("很长", 650), kNow - 60, "text", "inperson");
    const std::string brief = offchat_brief(store(), kPersonaId, kNow);
    EXPECT_EQ(std::count(brief.begin(), brief.end(), '\n'), 3) << "heading and the long line only";
    EXPECT_TRUE(brief.ends_with("朋友当面说了句：" + repeat("很长", 650)));
}

}  // namespace
}  // namespace orvane::reply::testing
