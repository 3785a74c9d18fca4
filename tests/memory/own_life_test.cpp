#include "memory/own_life.h"

#include <gtest/gtest.h>

#include "memory_fixture.h"
#include "storage/records/activity_runs.h"
#include "storage/records/day_plans.h"
#include "storage/store_plans.h"
#include "storage/store_trips.h"

namespace orvane::memory::testing {
namespace {

constexpr std::int64_t kHour = 3'600;
constexpr std::int64_t kDay = 86'400;

storage::Intent item(std::uint32_t hour, std::string text, std::string status = "planned") {
    storage::Intent intent = storage::new_planned_intent(hour, text);
    intent.status = std::move(status);
    return intent;
}

storage::Checkpoint point(std::string phase, std::int64_t at, std::string detail,
                          std::optional<std::string> outcome = std::nullopt) {
    return {std::move(phase), at, std::move(detail), std::move(outcome)};
}

class OwnLifeTest : public MemoryStoreTest {
protected:
    void plan(std::int64_t day_of, std::vector<storage::Intent> items) {
        ASSERT_TRUE(store_.plans().upsert_schedule_day(kPersona, util::local_date_string(day_of), items));
    }
    void event(std::string_view kind, std::string_view content, std::int64_t at) {
        sql("INSERT INTO events (persona_id, kind, content, created_at) VALUES (?, ?, ?, ?)", kPersona, kind,
            content, at);
    }
};

TEST_F(OwnLifeTest, NothingRecordedGivesNoBlockAtAll) {
    EXPECT_EQ(own_life_block(store_, kPersona, kNow), "");
}

// Every section at once, at 12:00 on 2026-03-05 (UTC).
TEST_F(OwnLifeTest, AllSevenSectionsReadAsRecorded) {
    ASSERT_TRUE(store_.trips().add_trip(kPersona, "大理", "", kNow + 3 * kDay, kNow + 6 * kDay, "pending"));
    plan(kNow, {item(6, "晨练", "postponed"), item(7, "起床", "done"), item(8, "吃早饭", "done"),
                item(9, "画稿", "done"), item(10, "买菜", "done"), item(11, "跑步", "skipped"),
                item(12, "午饭"), item(15, "看书")});
    storage::Intent out = item(16, "去公园");
    out.out = true;
    plan(kNow - kDay, {item(9, "在家睡懒觉"), item(14, "和朋友逛街"), out, item(20, "淘点旧书")});
    plan(kNow - 2 * kDay, {item(9, "在家睡懒觉"), item(20, "看电视")});
    storage::Intent cafe = item(15, "看书");
    cafe.place = "咖啡馆";
    plan(kNow - 3 * kDay, {cafe});

    storage::ActivityRun today{.day = "2026-03-05", .intent_text = "画稿", .started_at = kNow - 90 * 60};
    today.checkpoints = {point("start", kNow - 90 * 60, "开始画稿"),
                         point("mid", kNow - kHour, "线稿顺了", "small_win")};
    storage::ActivityRun yesterday{
        .day = "2026-03-04", .intent_text = "做饭", .started_at = kNow - 25 * kHour};
    yesterday.checkpoints = {point("start", kNow - 25 * kHour, "开始做饭"),
                             point("end", kNow - 23 * kHour, "晚饭做好了", "done")};
    storage::save_activity_runs(store_, kPersona, "2026-03-05", {today});
    storage::save_activity_runs(store_, kPersona, "2026-03-04", {yesterday});

    sql("INSERT INTO promises (persona_id, trigger_at, text, status, created_at, fired_at) "
        "VALUES (?, ?, '提醒你喝水', 'done', ?, ?)",
        kPersona, kNow - 16 * kHour, kNow - 2 * kDay, kNow - 15 * kHour - 30 * 60);
    sql("INSERT INTO works (persona_id, name, status, blocker, created_at, updated_at) "
        "VALUES (?, '猫咪头像', 'refining', '   ', ?, ?)",
        kPersona, kNow - kDay, kNow - kHour);

    event("photo", "拍了晚霞", kNow - 4 * kDay);         // too old
    event("promise_made", "答应画画", kNow - 2 * kDay);  // the third of its kind: dropped
    event("photo", "   ", kNow - 30 * kHour);            // blank
    event("promise_made", "答应早起", kNow - 28 * kHour);
    event("chat_reply", "回了表情", kNow - 27 * kHour);  // the third of its kind: tallied
    event("promise_made", "答应陪看电影", kNow - 14 * kHour);
    event("chat_reply", "回了早安", kNow - 4 * kHour);
    event("chat", "聊天", kNow - 70 * 60);
    event("chat_reply", "回了一句晚安", kNow - kHour);

    EXPECT_EQ(own_life_block(store_, kPersona, kNow),
              "\n\n# 你这几天的生活（你自己的日常，按真实记忆来：今天清楚、跨天的承诺记得、过去只剩大概）\n"
              "【过几天】你打算去大理玩几天（还没出发，跟朋友商量过）。\n"
              "【今天】你的日程：\n"
              "（今天早些时候还完成了 1 件事）\n"
              "8点 吃早饭 ✓\n9点 画稿 ✓\n10点 买菜 ✓\n"
              "6点 晨练（推迟了）\n11点 跑步（没做）\n现在 12点 午饭\n15点 看书\n"
              "【最近】再往前几天，你大概做了这些事（细节记不太清）：\n"
              "- 昨天：和朋友逛街、去公园\n"
              "- 大前天：看书\n"
              "【最近 24 小时你的生活流水】\n"
              "- 10:30 开始：开始画稿\n"
              "- 11:00 做到一半：线稿顺了（顺手做对了）\n"
              "- 昨天 13:00 结束：晚饭做好了（做成了，挺满意）\n"
              "【说到做到】最近兑现过的承诺（TA 都收到了）：\n"
              "- 03月04日 20:30 兑现：提醒你喝水\n"
              "【手上的活儿】《猫咪头像》在细化打磨。\n"
              "\n\n【你最近的日子】下面是你最近真实经历的事（系统记录的事实来源，提到近况时以此为准，没记的就"
              "是没发生过）："
              "\n- 今天 11:00，回了一句晚安"
              "\n- 今天 08:00，回了早安"
              "\n- 今天 22:00，答应陪看电影"
              "\n- 昨天 08:00，答应早起"
              "\n- 这几天还回了 TA 的消息 1 次");
}

TEST_F(OwnLifeTest, AnErrandOrATripSaysWhereSheIsAndAnErrandHidesTodaysPlan) {
    plan(kNow, {item(15, "看书")});
    const std::int64_t errand =
        *store_.trips().add_trip(kPersona, "超市", "", kNow - kHour, kNow + 2 * kHour, "active");
    const std::string during = own_life_block(store_, kPersona, kNow);
    EXPECT_NE(during.find("【现在】你出门去超市办事了（暂时不在桌面），" + util::day_label(kNow + 2 * kHour) +
                          "回来。"),
              std::string::npos);
    EXPECT_EQ(during.find("【今天】"), std::string::npos);

    ASSERT_TRUE(store_.trips().finish_trip_now(errand, kNow - 1));
    ASSERT_TRUE(store_.trips().add_trip(kPersona, "成都", "", kNow - kHour, kNow + 2 * kDay, "active"));
    EXPECT_NE(own_life_block(store_, kPersona, kNow).find("【这几天】你正在成都旅游，"), std::string::npos);
}

}  // namespace
}  // namespace orvane::memory::testing
