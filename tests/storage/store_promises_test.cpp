#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/records/promises.h"
#include "storage/store.h"
#include "storage/store_promises.h"
#include "storage_test_util.h"
#include "support/scoped_tz.h"
#include "support/temp_store.h"
#include "util/clock.h"

namespace orvane::storage {
namespace {

using testing::count_of;
using testing::run_sql;

constexpr std::int64_t kDay = 86'400;
constexpr std::int64_t kWeek = 604'800;
// 2026-06-01 10:00:00 in Asia/Shanghai (UTC+8), a whole minute.
constexpr std::int64_t kNow = 1'780'279'200;

class StorePromises : public ::testing::Test {
protected:
    test::ScopedTz tz_{"Asia/Shanghai"};
    util::ScopedNow now_{kNow};
    test::TempStore temp_;
    Store& store() { return temp_.store(); }

    std::int64_t add(std::string_view text, std::int64_t at, std::string_view repeat = "",
                     std::string_view persona = "p") {
        auto id = store().promises().add_promise(persona, at, text, "wechat", "", repeat);
        EXPECT_TRUE(id) << id.error().message;
        return id.value_or(0);
    }
    // A promise booked at `booked_at` for `due_at`, as the clock read then.
    std::int64_t booked_earlier(std::int64_t booked_at, std::int64_t due_at, std::string_view repeat) {
        now_.set(booked_at);
        auto id = store().promises().add_goal_promise("p", due_at, "提醒TA背单词", "考试前", repeat, 7,
                                                      "记得背单词哦");
        now_.set(kNow);
        EXPECT_TRUE(id) << id.error().message;
        return id.value_or(0);
    }
    Promise promise(std::int64_t id) {
        return *store().with_connection([&](sql::Connection& c) {
            return *sql::query_optional(
                c, "SELECT " + std::string(kPromiseColumns) + " FROM promises WHERE id = ?1",
                [](const sql::Statement& row) -> DbResult<Promise> { return promise_from_row(row); }, id);
        });
    }
    // The pending promises other than `except`, as trigger times.
    std::vector<std::int64_t> successors(std::int64_t except) {
        return *store().with_connection([&](sql::Connection& c) {
            return sql::query_rows(
                c, "SELECT trigger_at FROM promises WHERE status = 'pending' AND id != ?1 ORDER BY id",
                [](const sql::Statement& row) { return row.get_int64(0); }, except);
        });
    }
};

TEST_F(StorePromises, BookingWindowIsOpenAtNowAndClosedAtSevenHundredThirtyDays) {
    for (std::int64_t at : {kNow, kNow - 60, kNow + kPromiseWindowSecs + 1}) {
        auto refused = store().promises().add_promise("p", at, "一件事", "wechat", "", "");
        ASSERT_FALSE(refused) << at;
        EXPECT_EQ(refused.error().kind, DbError::Kind::InvalidQuery);
        EXPECT_FALSE(store().promises().add_goal_promise("p", at, "一件事", "", "", 1, ""));
    }
    EXPECT_EQ(count_of(store(), "SELECT COUNT(*) FROM promises"), 0);
    EXPECT_EQ(count_of(store(), "SELECT COUNT(*) FROM events"), 0);

    const std::int64_t id = add("两年后见", kNow + kPromiseWindowSecs);
    ASSERT_NE(id, 0);
    const Promise p = promise(id);
    EXPECT_EQ(p.status, "pending");
    EXPECT_EQ(p.created_at, kNow);
    EXPECT_EQ(p.fired_at, 0);
    EXPECT_EQ(p.goal_id, 0);
    EXPECT_EQ(
        count_of(store(),
                 "SELECT COUNT(*) FROM events WHERE kind = 'promise_made' AND content = "
                 "'答应了 TA：两年后见' AND ref_id = " +
                     std::to_string(id) + " AND delta_mood = 0 AND created_at = " + std::to_string(kNow)),
        1);
}

TEST_F(StorePromises, SameThingOrSameMinuteIsADuplicateWithTheNotice) {
    const std::int64_t at = kNow + 10 * 3600;  // 06-01 20:00
    const std::int64_t first = add("记得 Call 妈妈", at);

    auto same_thing = store().promises().add_promise("p", at + 3 * 3600, "记得call妈妈的！", "note", "", "");
    ASSERT_FALSE(same_thing);
    EXPECT_EQ(same_thing.error().kind, DbError::Kind::Sqlite);
    EXPECT_EQ(same_thing.error().code, 19);
    EXPECT_EQ(same_thing.error().display(),
              "[promise/dup] 已有重复约定：06-01 20:00 记过「记得 Call 妈妈」（同一件事），别再记同一条");

    auto same_minute = store().promises().add_promise("p", at + 40, "去买菜", "wechat", "", "");
    ASSERT_FALSE(same_minute);
    EXPECT_EQ(same_minute.error().display(),
              "[promise/dup] 已有重复约定：06-01 20:00 记过「记得 Call 妈妈」（同一时间），别再记同一条");
    EXPECT_EQ(count_of(store(), "SELECT COUNT(*) FROM promises"), 1);

    EXPECT_NE(add("去买菜", at + 60), 0);  // the next minute
    EXPECT_NE(add("记得 Call 妈妈", at, "", "other"), 0);

    // Kept or cancelled promises and goal reminders never block a timer.
    ASSERT_TRUE(store().promises().cancel_promise(first));
    EXPECT_NE(add("记得 Call 妈妈", at + 3600), 0);
    ASSERT_TRUE(store().promises().add_goal_promise("p", kNow + 7200, "早点睡", "", "daily", 3, ""));
    ASSERT_TRUE(store().promises().add_goal_promise("p", kNow + 7200, "早点睡", "", "daily", 3, ""));
    EXPECT_NE(add("早点睡吧", kNow + 7200 + 5 * 60), 0);
}

TEST_F(StorePromises, TextsOfOnlyPunctuationAndParticlesShareTheEmptyKey) {
    EXPECT_EQ(promise_dedup_key("  的吧！……「」 ?~"), "");
    ASSERT_NE(add("嗯嗯！", kNow + 3600), 0);
    auto refused = store().promises().add_promise("p", kNow + 9 * 3600, "哦。。。", "wechat", "", "");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("同一件事"), std::string::npos);
}

TEST(PromiseDedupKey, DropsSpacingPunctuationAndParticlesAndFoldsCase) {
    struct Case {
        const char* text;
        const char* key;
    };
    for (const Case& c : std::vector<Case>{
             {"Hello, World!", "helloworld"},
             {"明天 早上（八点）叫TA起床吧～", "明天早上八点叫ta起床"},
             {"ÀÉÎ Straße ΣΑΣ", "àéî straße σασ"},
             {"İ", "i\xCC\x87"},
             {"a\u3000b\u00A0c\td", "abcd"},  // ideographic and no-break spaces are white space
             {"@#[]", "@#[]"},                // not in the dropped set
             {"『书』·“好”", "书“好”"},
         }) {
        std::string expected = c.key;
        std::erase(expected, ' ');
        EXPECT_EQ(promise_dedup_key(c.text), expected) << c.text;
    }
}

TEST(NormalizeRepeat, KnownSpellingsOnly) {
    struct Case {
        const char* text;
        const char* repeat;
    };
    for (const Case& c : std::vector<Case>{{" Every_Day ", "daily"},
                                           {"DAILY", "daily"},
                                           {"everyday", "daily"},
                                           {"\u3000weekly\n", "weekly"},
                                           {"EveryWeek", "weekly"},
                                           {"every_week", "weekly"},
                                           {"daily!", ""},
                                           {"monthly", ""},
                                           {"every day", ""},
                                           {"", ""}}) {
        EXPECT_EQ(normalize_repeat(c.text), c.repeat) << c.text;
    }
}

TEST_F(StorePromises, RepeatIsStoredNormalised) {
    const std::int64_t daily = add("喝水", kNow + 600, " Every_Day ");
    const std::int64_t once = add("出门", kNow + 1200, "monthly");
    EXPECT_EQ(promise(daily).repeat, "daily");
    EXPECT_EQ(promise(once).repeat, "");
}

TEST_F(StorePromises, FiringADailyPromiseBooksTheNextOccurrenceAfterNow) {
    // Due yesterday 20:00, fired at 10:00: the next is today 20:00.
    const std::int64_t yesterday_eight = kNow - 14 * 3600;
    const std::int64_t id = booked_earlier(yesterday_eight - 3600, yesterday_eight, "daily");
    ASSERT_TRUE(store().promises().fire_promise(id));

    const Promise fired = promise(id);
    EXPECT_EQ(fired.status, "done");
    EXPECT_EQ(fired.fired_at, kNow);
    ASSERT_EQ(successors(id), std::vector<std::int64_t>{yesterday_eight + kDay});
    const std::int64_t next_id = id + 1;
    const Promise next = promise(next_id);
    EXPECT_EQ(next.persona_id, "p");
    EXPECT_EQ(next.text, "提醒TA背单词");
    EXPECT_EQ(next.source_channel, "wechat");
    EXPECT_EQ(next.source_context, "考试前");
    EXPECT_EQ(next.repeat, "daily");
    EXPECT_EQ(next.goal_id, 7);
    EXPECT_EQ(next.fallback_text, "记得背单词哦");
    EXPECT_EQ(next.created_at, kNow);
    EXPECT_EQ(count_of(store(),
                       "SELECT COUNT(*) FROM events WHERE kind = 'promise_kept' AND content = "
                       "'说到做到：提醒TA背单词' AND delta_mood = 1 AND ref_id = " +
                           std::to_string(id)),
              1);

    // Firing it again changes nothing and writes no second event.
    ASSERT_TRUE(store().promises().fire_promise(id));
    EXPECT_EQ(count_of(store(), "SELECT COUNT(*) FROM promises"), 2);
    EXPECT_EQ(count_of(store(), "SELECT COUNT(*) FROM events WHERE kind = 'promise_kept'"), 1);
    EXPECT_TRUE(store().promises().fire_promise(999));
}

TEST_F(StorePromises, CatchingUpSkipsMissedDaysAndStopsAfterFourHundredSteps) {
    // Due three days ago at 20:00, fired at 21:00 today: next is tomorrow 20:00.
    const std::int64_t nine_pm = kNow + 11 * 3600;
    now_.set(nine_pm);
    const std::int64_t three_days_ago = nine_pm - 3600 - 3 * kDay;
    const std::int64_t daily = booked_earlier(three_days_ago - 60, three_days_ago, "daily");
    now_.set(nine_pm);
    ASSERT_TRUE(store().promises().fire_promise(daily));
    EXPECT_EQ(successors(daily), std::vector<std::int64_t>{three_days_ago + 4 * kDay});
    EXPECT_EQ(three_days_ago + 4 * kDay, nine_pm - 3600 + kDay);

    // A weekly promise 500 weeks late moves 401 weeks and stays in the past.
    store().with_connection([](sql::Connection& c) { run_sql(c, "DELETE FROM promises"); });
    const std::int64_t long_ago = kNow - 500 * kWeek;
    const std::int64_t weekly = booked_earlier(long_ago - 60, long_ago, "weekly");
    ASSERT_TRUE(store().promises().fire_promise(weekly));
    EXPECT_EQ(successors(weekly), std::vector<std::int64_t>{long_ago + 401 * kWeek});
    EXPECT_LT(long_ago + 401 * kWeek, kNow);
}

TEST_F(StorePromises, OnceOrCancelledPromisesHaveNoNextOccurrence) {
    const std::int64_t once = add("八点叫TA", kNow + 600);
    const std::int64_t cancelled = add("九点叫TA", kNow + 3600, "daily");
    ASSERT_TRUE(store().promises().cancel_promise(cancelled));
    now_.set(kNow + 7200);
    ASSERT_TRUE(store().promises().fire_promise(once));
    ASSERT_TRUE(store().promises().fire_promise(cancelled));
    EXPECT_EQ(promise(once).status, "done");
    EXPECT_EQ(promise(cancelled).status, "cancelled");
    EXPECT_EQ(promise(cancelled).fired_at, kNow);
    EXPECT_EQ(count_of(store(), "SELECT COUNT(*) FROM promises"), 2);
    EXPECT_EQ(count_of(store(), "SELECT COUNT(*) FROM events WHERE kind = 'promise_kept'"), 1);

    // Cancelling overwrites a kept promise too.
    ASSERT_TRUE(store().promises().cancel_promise(once));
    EXPECT_EQ(promise(once).status, "cancelled");
    EXPECT_EQ(promise(once).fired_at, kNow + 7200);
}

TEST_F(StorePromises, AFailedSuccessorLeavesThePromisePendingAndReportsTheFailure) {
    const std::int64_t id = booked_earlier(kNow - 7200, kNow - 3600, "daily");
    store().with_connection([](sql::Connection& c) {
        run_sql(c,
                "CREATE TRIGGER no_successor BEFORE INSERT ON promises "
                "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
    });
    auto fired = store().promises().fire_promise(id);
    ASSERT_FALSE(fired);
    EXPECT_EQ(fired.error().kind, DbError::Kind::Sqlite);
    EXPECT_NE(fired.error().message.find("disk says no"), std::string::npos);
    EXPECT_EQ(promise(id).status, "pending");
    EXPECT_EQ(promise(id).fired_at, 0);
    EXPECT_EQ(count_of(store(), "SELECT COUNT(*) FROM promises"), 1);
    EXPECT_EQ(count_of(store(), "SELECT COUNT(*) FROM events WHERE kind = 'promise_kept'"), 0);

    // The reminder fires normally once the insert works again.
    store().with_connection([](sql::Connection& c) { run_sql(c, "DROP TRIGGER no_successor"); });
    ASSERT_TRUE(store().promises().fire_promise(id));
    EXPECT_EQ(successors(id), std::vector<std::int64_t>{kNow - 3600 + kDay});
}

TEST_F(StorePromises, ListsUpcomingAfterNowAndRecentlyKeptNewestFirst) {
    const std::int64_t soon = add("一会儿", kNow + 60);
    const std::int64_t later = add("晚些", kNow + 7200);
    ASSERT_TRUE(store().promises().add_goal_promise("p", kNow + 600, "目标提醒", "", "", 4, ""));
    add("别人的", kNow + 120, "", "other");

    auto upcoming = store().promises().upcoming_promises("p", 10);
    ASSERT_TRUE(upcoming) << upcoming.error().message;
    ASSERT_EQ(upcoming->size(), 3u);
    EXPECT_EQ((*upcoming)[0].id, soon);
    EXPECT_EQ((*upcoming)[1].goal_id, 4);
    EXPECT_EQ((*upcoming)[2].id, later);
    EXPECT_EQ(store().promises().upcoming_promises("p", 1)->size(), 1u);

    // Due exactly now is no longer upcoming.
    now_.set(kNow + 60);
    EXPECT_EQ(store().promises().upcoming_promises("p", 10)->front().goal_id, 4);

    // Kept two days before the reading, an hour before and at it; one cancelled.
    const std::int64_t reading = kNow + 4 * kDay;
    now_.set(reading - 2 * kDay);
    ASSERT_TRUE(store().promises().fire_promise(soon));
    ASSERT_TRUE(store().promises().cancel_promise(later));
    now_.set(reading - 3600);
    const std::int64_t a = add("甲", reading);
    const std::int64_t b = add("乙", reading + 60);
    ASSERT_TRUE(store().promises().fire_promise(a));
    now_.set(reading);
    ASSERT_TRUE(store().promises().fire_promise(b));

    auto recent = store().promises().recently_fired_promises("p", kDay, 10);
    ASSERT_TRUE(recent) << recent.error().message;
    ASSERT_EQ(recent->size(), 2u);
    EXPECT_EQ((*recent)[0].id, b);
    EXPECT_EQ((*recent)[1].id, a);
    EXPECT_EQ(store().promises().recently_fired_promises("p", kDay, 1)->size(), 1u);
    EXPECT_EQ(store().promises().recently_fired_promises("p", 3 * kDay, 10)->size(), 3u);
}

TEST(PromiseFromRow, UnreadableColumnsTakeDefaults) {
    test::TempStore temp;
    temp.store().with_connection([](sql::Connection& c) {
        auto stmt = sql::Statement::prepare(
            c, "SELECT 'x', NULL, 'soon', 5, NULL, 1.5, NULL, NULL, x'00', 3, 'g', NULL");
        ASSERT_TRUE(stmt && *stmt->step());
        const Promise p = promise_from_row(*stmt);
        EXPECT_EQ(p.id, 0);
        EXPECT_EQ(p.persona_id, "");
        EXPECT_EQ(p.trigger_at, 0);
        EXPECT_EQ(p.text, "");
        EXPECT_EQ(p.status, "pending");
        EXPECT_EQ(p.created_at, 0);
        EXPECT_EQ(p.fired_at, 0);
        EXPECT_EQ(p.source_channel, "wechat");
        EXPECT_EQ(p.source_context, "");
        EXPECT_EQ(p.repeat, "");
        EXPECT_EQ(p.goal_id, 0);
        EXPECT_EQ(p.fallback_text, "");
    });
}

}  // namespace
}  // namespace orvane::storage
