#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/records/goals.h"
#include "storage/store.h"
#include "storage/store_goals.h"
#include "storage_test_util.h"
#include "support/temp_store.h"
#include "util/local_dates.h"

namespace orvane::storage {
namespace {

using testing::count_of;
using testing::run_sql;

class StoreGoals : public ::testing::Test {
protected:
    test::TempStore temp_;
    Store& store() { return temp_.store(); }

    void goal(std::int64_t id, std::string_view persona, std::string_view title, std::string_view status,
              std::int64_t created_at) {
        auto inserted = store().with_connection([&](sql::Connection& c) {
            return sql::execute(c,
                                "INSERT INTO goals (id, persona_id, title, status, created_at, updated_at) "
                                "VALUES (?1, ?2, ?3, ?4, ?5, ?5)",
                                id, persona, title, status, created_at);
        });
        ASSERT_TRUE(inserted) << inserted.error().message;
    }
    void checkin(std::int64_t goal_id, std::string_view day, std::string_view who,
                 std::string_view content = "") {
        auto inserted = store().with_connection([&](sql::Connection& c) {
            return sql::execute(
                c,
                "INSERT INTO goal_checkins (goal_id, persona_id, day, who, content, created_at, "
                "updated_at) VALUES (?1, 'p', ?2, ?3, ?4, 0, 0)",
                goal_id, day, who, content);
        });
        ASSERT_TRUE(inserted) << inserted.error().message;
    }
    std::optional<std::int64_t> found(std::string_view key, std::string_view persona = "p") {
        auto goal = store().goals().find_goal(persona, key);
        EXPECT_TRUE(goal) << goal.error().message;
        if (!goal || !*goal) {
            return std::nullopt;
        }
        return (*goal)->id;
    }
    int streak(std::int64_t goal_id, util::CalendarDate day) {
        auto count = store().goals().goal_streak(goal_id, day);
        EXPECT_TRUE(count) << count.error().message;
        return count.value_or(-1);
    }
};

TEST_F(StoreGoals, AnIdNamesAnyGoalOfThePersonaElseActiveTitlesMatch) {
    goal(12, "p", "早睡", "done", 100);
    goal(13, "q", "目标12号", "active", 100);
    goal(14, "q", "跑步", "active", 100);
    goal(20, "p", "第12周复习", "active", 300);

    EXPECT_EQ(found("  12 "), 12);
    EXPECT_EQ(found("+12"), 12);
    // Goal 14 belongs to q: the digits are looked for in p's active titles.
    EXPECT_EQ(found("14"), std::nullopt);
    EXPECT_EQ(found("12", "q"), 13);
    EXPECT_EQ(found("早睡"), std::nullopt);  // done goals answer only to their id
    EXPECT_EQ(found("99999999999999999999"), std::nullopt);
    EXPECT_EQ(found(""), std::nullopt);
    EXPECT_EQ(found(" \u3000 "), std::nullopt);
}

TEST_F(StoreGoals, ExactTitleWinsThenTheOlderGoalAndAsciiCaseIsFolded) {
    goal(1, "p", "English reading", "active", 100);
    goal(2, "p", "English", "active", 200);
    goal(3, "p", "english club", "dropped", 50);

    EXPECT_EQ(found("English"), 2);
    EXPECT_EQ(found("eng"), 1);
    EXPECT_EQ(found("READING"), 1);
    EXPECT_EQ(found("club"), std::nullopt);
}

TEST_F(StoreGoals, WildcardsAreRemovedFromTheKey) {
    goal(1, "p", "背单词", "active", 100);
    goal(2, "p", "完成度100%", "active", 200);
    goal(3, "p", "a_b", "active", 300);
    goal(4, "p", "c\\d", "active", 400);

    EXPECT_EQ(found("%"), 1) << "nothing left of the key: the oldest active goal";
    EXPECT_EQ(found("%%"), 1);
    EXPECT_EQ(found("_"), 1);
    EXPECT_EQ(found("a_b"), 3) << "the exact title";
    EXPECT_EQ(found("a%b"), std::nullopt) << "\"ab\" is in no title";
    EXPECT_EQ(found("\\"), 4);
    EXPECT_EQ(found("完成度1_0"), 2);
}

TEST_F(StoreGoals, StreakCountsBackFromTheDayOrTheDayBefore) {
    goal(1, "p", "跑步", "active", 100);
    checkin(1, "2026-03-01", "user");
    checkin(1, "2026-03-02", "character");
    checkin(1, "2026-03-02", "user");  // the same day twice counts once
    checkin(1, "2026-03-03", "both");

    EXPECT_EQ(streak(1, {2026, 3, 3}), 3);
    EXPECT_EQ(streak(1, {2026, 3, 4}), 3);  // today not checked in yet
    EXPECT_EQ(streak(1, {2026, 3, 5}), 0);
    EXPECT_EQ(streak(1, {2026, 3, 2}), 2);
    EXPECT_EQ(streak(2, {2026, 3, 3}), 0);
}

TEST_F(StoreGoals, StreakStopsAtFourHundredDays) {
    goal(1, "p", "读书", "active", 100);
    util::CalendarDate day{2026, 6, 1};
    store().with_connection([](sql::Connection& c) { run_sql(c, "BEGIN"); });
    for (int i = 0; i < 500; ++i) {
        checkin(1, util::date_string(*util::add_days(day, -i)), "user");
    }
    store().with_connection([](sql::Connection& c) { run_sql(c, "COMMIT"); });
    EXPECT_EQ(streak(1, day), 400);
    EXPECT_EQ(streak(1, *util::add_days(day, 1)), 400);
}

TEST_F(StoreGoals, CheckinsSinceADayComeLatestFirst) {
    goal(1, "p", "练琴", "active", 100);
    checkin(1, "2026-02-27", "user", "旧的");
    checkin(1, "2026-03-02", "user", "弹了半小时");
    checkin(1, "2026-03-01", "both", "");
    checkin(1, "2026-03-02", "character", "陪练");

    auto since = store().goals().goal_checkins_since(1, "2026-03-01");
    ASSERT_TRUE(since) << since.error().message;
    ASSERT_EQ(since->size(), 3u);
    EXPECT_EQ((*since)[0].who, "character");
    EXPECT_EQ((*since)[0].content, "陪练");
    EXPECT_EQ((*since)[1].content, "弹了半小时");
    EXPECT_EQ((*since)[2].day, "2026-03-01");
    EXPECT_TRUE(*store().goals().has_goal_checkin(1, "2026-02-27"));
    EXPECT_FALSE(*store().goals().has_goal_checkin(1, "2026-02-28"));
}

TEST_F(StoreGoals, LookupsAndTheWokeDayStamps) {
    goal(1, "p", "新的", "active", 300);
    goal(2, "p", "旧的", "active", 100);
    goal(3, "p", "放弃了", "dropped", 50);
    goal(4, "q", "别人的", "done", 10);

    auto active = store().goals().active_goals("p");
    ASSERT_TRUE(active) << active.error().message;
    ASSERT_EQ(active->size(), 2u);
    EXPECT_EQ((*active)[0].id, 2);
    EXPECT_EQ((*active)[1].id, 1);
    auto other = store().goals().get_goal(4);
    ASSERT_TRUE(other && *other);
    EXPECT_EQ((*other)->status, "done");
    EXPECT_EQ((*other)->kind, "custom");
    EXPECT_EQ((*other)->checkin_min, -1);
    EXPECT_EQ((*other)->target_at, std::nullopt);
    EXPECT_EQ(*store().goals().get_goal(99), std::nullopt);

    ASSERT_TRUE(store().goals().set_goal_woke_day(1, GoalWokeDay::Target, "2026-03-05", 777));
    auto stamped = *store().goals().get_goal(1);
    EXPECT_EQ(stamped->last_target_woke_day, "2026-03-05");
    EXPECT_EQ(stamped->last_streak_woke_day, "");
    EXPECT_EQ(stamped->updated_at, 777);
    EXPECT_EQ(stamped->created_at, 300);
    EXPECT_EQ(stamped->title, "新的");
    ASSERT_TRUE(store().goals().set_goal_woke_day(1, GoalWokeDay::Streak, "2026-03-06", 778));
    EXPECT_EQ((*store().goals().get_goal(1))->last_streak_woke_day, "2026-03-06");
    EXPECT_EQ((*store().goals().get_goal(1))->last_target_woke_day, "2026-03-05");
}

TEST(GoalFromRow, UnreadableValuesTakeDefaults) {
    test::TempStore temp;
    temp.store().with_connection([](sql::Connection& c) {
        auto stmt = sql::Statement::prepare(
            c, "SELECT 'x', NULL, 3, NULL, NULL, 'soon', 1099511627776, NULL, 4, NULL, 2.5, 'y'");
        ASSERT_TRUE(stmt && *stmt->step());
        const Goal g = goal_from_row(*stmt);
        EXPECT_EQ(g.id, 0);
        EXPECT_EQ(g.persona_id, "");
        EXPECT_EQ(g.title, "");
        EXPECT_EQ(g.kind, "");
        EXPECT_EQ(g.target_at, std::nullopt);
        EXPECT_EQ(g.checkin_min, -1);
        EXPECT_EQ(g.status, "active");
        EXPECT_EQ(g.last_target_woke_day, "");
        EXPECT_EQ(g.created_at, 0);
        EXPECT_EQ(g.updated_at, 0);

        auto set = sql::Statement::prepare(
            c, "SELECT 1, 'p', 't', 'k', 'n', 1780000000, 1230, 'done', '', '', 1, 2");
        ASSERT_TRUE(set && *set->step());
        EXPECT_EQ(goal_from_row(*set).target_at, 1780000000);
        EXPECT_EQ(goal_from_row(*set).checkin_min, 1230);
    });
}

}  // namespace
}  // namespace orvane::storage
