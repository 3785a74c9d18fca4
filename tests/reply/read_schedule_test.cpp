#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "reply/read_schedule.h"
#include "storage/jobs/producers.h"
#include "storage/records/day_plans.h"
#include "storage/store_jobs.h"
#include "storage/store_meta.h"
#include "storage/store_plans.h"
#include "storage/store_trips.h"
#include "support/captured_log.h"
#include "support/scoped_tz.h"
#include "support/store_seed.h"
#include "support/temp_store.h"
#include "util/clock.h"
#include "util/local_dates.h"
#include "util/random.h"
#include "util/textutil.h"

namespace orvane::reply {
namespace {

using storage::Intent;

class ReadSchedule : public ::testing::Test {
public:
    // Thursday 5 March 2026, 10:00 in Shanghai.
    ReadSchedule() : tz_("Asia/Shanghai"), now_(test::utc(2026, 3, 5, 2)) { temp_.emplace(); }

    storage::Store& store() { return temp_->store(); }
    std::int64_t now() const { return util::now_secs(); }

    std::int64_t user(std::string_view text, std::int64_t ago = 0, std::string_view kind = "text") {
        return test::add_message(store(), "p", "user", text, now() - ago, kind);
    }
    std::int64_t her(std::string_view text) {
        return test::add_message(store(), "p", "assistant", text, now());
    }
    void read_up_to(std::int64_t id) {
        ASSERT_TRUE(store().meta().set_meta("chat_read_p", std::to_string(id)));
    }
    void plan_today(std::vector<Intent> plan) {
        ASSERT_TRUE(store().plans().upsert_schedule_day("p", "2026-03-05", plan));
    }
    void on_trip() {
        ASSERT_TRUE(store().trips().add_trip("p", "大理", "", now() - 3600, now() + 86400, "active"));
    }

    // The one pending read of "p" after a schedule with every draw u.
    std::int64_t delay_with(double u) {
        test::clear_jobs(store());
        util::ScopedRandom random([u] { return u; });
        schedule_chat_read(store(), "p");
        auto jobs = test::pending_jobs(store());
        EXPECT_EQ(jobs.size(), 1u);
        if (jobs.size() != 1) {
            return -1;
        }
        EXPECT_EQ(jobs[0].job_type, "read_reply");
        EXPECT_EQ(jobs[0].persona_id, "p");
        EXPECT_EQ(jobs[0].dedup_key, "read:p");
        EXPECT_EQ(jobs[0].payload, "");
        return jobs[0].trigger_at - now();
    }

    test::ScopedTz tz_;
    util::ScopedNow now_;
    std::optional<test::TempStore> temp_;
};

Intent slot(std::uint32_t hour, std::string text, std::string status = "planned") {
    Intent intent = storage::new_planned_intent(hour, text);
    intent.status = std::move(status);
    return intent;
}

TEST_F(ReadSchedule, DelayFollowsTheFirstRowThatApplies) {
    struct Case {
        std::string name;
        std::function<void(ReadSchedule&)> seed;
        std::int64_t lo;
        std::int64_t hi;
    };
    const std::vector<Case> cases = {
        {"plain, no plan yet", [](ReadSchedule& t) { t.user("今天好累"); }, 1, 5},
        {"distress is read like any plain text", [](ReadSchedule& t) { t.user("我真的不想活了"); }, 1, 5},
        {"question, one unread", [](ReadSchedule& t) { t.user("你觉得这件怎么样"); }, 5, 15},
        {"question, two unread",
         [](ReadSchedule& t) {
             t.user("在忙", 2000);
             t.user("晚上吃什么？");
         },
         1, 5},
        {"her own question after the watermark",
         [](ReadSchedule& t) {
             t.read_up_to(t.user("我到家了", 2000));
             t.her("你吃了吗?");
             t.user("嗯");
         },
         5, 15},
        {"urgent", [](ReadSchedule& t) { t.user("在吗"); }, 1, 9},
        {"several unread win over urgent",
         [](ReadSchedule& t) {
             t.user("一", 5000);
             t.user("二", 3000);
             t.user("救命");
         },
         1, 3},
        {"burst, one already read, also on a trip",
         [](ReadSchedule& t) {
             t.read_up_to(t.user("我出门了", 900));
             t.user("路上好堵");
             t.on_trip();
         },
         1, 4},
        {"on a trip, one unread",
         [](ReadSchedule& t) {
             t.user("好想出去玩");
             t.on_trip();
         },
         120, 300},
        {"on a trip, two unread",
         [](ReadSchedule& t) {
             t.user("早", 901);
             t.user("好想出去玩");
             t.on_trip();
         },
         30, 60},
        {"with a friend",
         [](ReadSchedule& t) {
             t.user("今天好累");
             t.plan_today({slot(9, "赶稿"), slot(10, "和小雨喝下午茶", "with_friend")});
         },
         1, 4},
        {"busy slot, one unread",
         [](ReadSchedule& t) {
             t.user("今天好累");
             t.plan_today({slot(9, "赶稿")});
         },
         15, 45},
        {"busy slot, two unread",
         [](ReadSchedule& t) {
             t.user("早", 2000);
             t.user("今天好累");
             t.plan_today({slot(9, "赶稿")});
         },
         5, 12},
        {"rest slot",
         [](ReadSchedule& t) {
             t.user("今天好累");
             t.plan_today({slot(9, "窗边发呆")});
         },
         1, 5},
        {"a plan with nothing in force",
         [](ReadSchedule& t) {
             t.user("今天好累");
             t.plan_today({slot(11, "赶稿")});
         },
         1, 5},
        {"an unreadable watermark counts the whole session",
         [](ReadSchedule& t) {
             t.user("一", 5000);
             t.user("二", 3000);
             t.user("三");
             ASSERT_TRUE(t.store().meta().set_meta("chat_read_p", "12abc"));
         },
         1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        temp_.emplace();
        c.seed(*this);
        EXPECT_EQ(delay_with(0.0), c.lo);
        EXPECT_EQ(delay_with(0.999999), c.hi);
    }
}

TEST_F(ReadSchedule, NothingUnreadQueuesAndLogsNothing) {
    test::CapturedLog log;
    read_up_to(user("早"));
    user("语音", 0, "voice");
    test::add_message(store(), "p", "user", "纸条", now(), "note", "note");
    her("早呀");
    schedule_chat_read(store(), "p");
    EXPECT_TRUE(test::pending_jobs(store()).empty());
    EXPECT_EQ(log.lines_with("[read]").size(), 0u) << log.text();
}

TEST_F(ReadSchedule, AnEarlierPendingReadStandsAndALaterOneIsBroughtForward) {
    test::CapturedLog log;
    user("今天好累");
    storage::jobs::schedule_read_job(store(), "p", now() + 20);
    {
        util::ScopedRandom random([] { return 0.999999; });  // 1 to 5 s: 5
        plan_today({slot(9, "赶稿")});                       // 15 to 45 s: 45
        schedule_chat_read(store(), "p");
    }
    EXPECT_EQ(store().jobs().pending_job_trigger_at("read:p"), now() + 20);
    EXPECT_EQ(log
                  .lines_with(fmt::format(
                      "[read] 安排读手机 p：未读 1 条（Normal），保持原计划 20s 后（due={}，不重置计时）",
                      now() + 20))
                  .size(),
              1u)
        << log.text();

    test::clear_jobs(store());
    storage::jobs::schedule_read_job(store(), "p", now() + 200);
    user("在吗");
    {
        util::ScopedRandom random([] { return 0.25; });  // 1 to 9 s: 3
        schedule_chat_read(store(), "p");
    }
    EXPECT_EQ(store().jobs().pending_job_trigger_at("read:p"), now() + 3);
    EXPECT_EQ(
        log
            .lines_with(fmt::format(
                "[read] 安排读手机 p：未读 2 条（Urgent），新延迟 3s → 提前到 3s 后（due={}，原 due={}）",
                now() + 3, now() + 200))
            .size(),
        1u)
        << log.text();

    test::clear_jobs(store());
    {
        util::ScopedRandom random([] { return 0.0; });
        schedule_chat_read(store(), "p");
    }
    EXPECT_EQ(
        log.lines_with(fmt::format("[read] 安排读手机 p：未读 2 条（Urgent），1s 后（due={}）", now() + 1))
            .size(),
        1u)
        << log.text();
}

TEST_F(ReadSchedule, EachPersonaHasItsOwnReadAndALongIdIsClippedInTheLog) {
    test::CapturedLog log;
    const std::string long_id = "persona-with-a-very-long-identifier";
    test::add_message(store(), long_id, "user", "早", now());
    user("早");
    util::ScopedRandom random([] { return 0.0; });
    schedule_chat_read(store(), long_id);
    schedule_chat_read(store(), "p");
    schedule_chat_read(store(), "p");
    auto jobs = test::pending_jobs(store());
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].dedup_key, "read:" + long_id);
    EXPECT_EQ(jobs[1].dedup_key, "read:p");
    EXPECT_EQ(log.lines_with("安排读手机 persona-with-a-very-long…：").size(), 1u) << log.text();
}

TEST_F(ReadSchedule, UnreadCountAndConversationProbe) {
    read_up_to(user("已读", 100));
    for (const char* kind : {"text", "image", "recall", "sticker", "redpacket", "voice", "pat"}) {
        user(kind, 0, kind);
    }
    test::add_message(store(), "p", "user", "纸条", now(), "text", "note");
    her("好");
    EXPECT_EQ(count_unread_user_messages(store(), "p"), 5u);
    EXPECT_EQ(count_unread_user_messages(store(), "nobody"), 0u);

    // "已读" (100 s ago) and the unread "text" both count; a sticker does not.
    EXPECT_TRUE(has_multiple_user_messages(store(), "p", now()));
    EXPECT_FALSE(has_multiple_user_messages(store(), "p", now() + 850));  // "已读" is 950 s old
    test::TempStore other;
    test::add_message(other.store(), "q", "user", "早", now() - 900);
    test::add_message(other.store(), "q", "user", "早", now() - 901);
    test::add_message(other.store(), "q", "assistant", "早", now());
    EXPECT_FALSE(has_multiple_user_messages(other.store(), "q", now()));
    test::add_message(other.store(), "q", "user", "人呢", now());
    EXPECT_TRUE(has_multiple_user_messages(other.store(), "q", now()));
}

TEST_F(ReadSchedule, WithAFriendOnlyWhileThatItemIsInForce) {
    EXPECT_FALSE(is_with_friend_now(store(), "p"));
    plan_today({slot(9, "和小雨逛街", "with_friend")});
    EXPECT_TRUE(is_with_friend_now(store(), "p"));
    plan_today({slot(9, "和小雨逛街", "with_friend"), slot(10, "到家了", "done")});
    EXPECT_FALSE(is_with_friend_now(store(), "p"));
    plan_today({slot(9, "和小雨逛街", "with_friend"), slot(10, "去超市", "outing")});
    EXPECT_TRUE(is_with_friend_now(store(), "p"));
}

TEST_F(ReadSchedule, ADueReadWaitsForTodaysPlanSixTimesAtMost) {
    test::CapturedLog log;
    for (int n = 1; n <= 6; ++n) {
        test::clear_jobs(store());
        EXPECT_TRUE(hold_read_for_plan(store(), "p", now())) << n;
        EXPECT_EQ(store().jobs().pending_job_trigger_at("read:p"), now() + 60);
        EXPECT_EQ(log.lines_with(fmt::format("[read] 日程未生成，先不看手机（门控第 {} 次），60s 后再读", n))
                      .size(),
                  1u);
    }
    test::clear_jobs(store());
    EXPECT_FALSE(hold_read_for_plan(store(), "p", now()));
    EXPECT_TRUE(test::pending_jobs(store()).empty());
    // Another day starts counting again; a plan or a lasting failure opens the gate.
    EXPECT_TRUE(hold_read_for_plan(store(), "p", now() + 86'400));
    plan_today({});
    EXPECT_FALSE(hold_read_for_plan(store(), "p", now()));
    ASSERT_TRUE(store().meta().set_meta("plan_fallback_kind", "blocked"));
    EXPECT_FALSE(hold_read_for_plan(store(), "q", now()));
}

TEST(ReadScheduleClock, PlanHoursAreWallClockHoursOnADaylightSavingDay) {
    // Berlin's 29 March 2026 lost an hour at 02:00: at 09:30 only 8.5 hours
    // have passed since midnight, but the 9 o'clock item is in force.
    test::ScopedTz tz("Europe/Berlin");
    test::TempStore temp;
    util::ScopedNow now(test::utc(2026, 3, 29, 7, 30));
    EXPECT_EQ(local_hour(util::now_secs()), 9u);
    ASSERT_TRUE(temp.store().plans().upsert_schedule_day(
        "p", "2026-03-29", {slot(8, "窗边发呆"), slot(9, "和小雨喝咖啡", "with_friend")}));
    EXPECT_TRUE(is_with_friend_now(temp.store(), "p"));

    ASSERT_TRUE(
        temp.store().plans().upsert_schedule_day("p", "2026-03-29", {slot(8, "窗边发呆"), slot(9, "赶稿")}));
    test::add_message(temp.store(), "p", "user", "今天好累", util::now_secs());
    util::ScopedRandom random([] { return 0.0; });
    schedule_chat_read(temp.store(), "p");
    EXPECT_EQ(temp.store().jobs().pending_job_trigger_at("read:p"), util::now_secs() + 15);
}

TEST(ReadScheduleClock, TheDayWithoutAMidnightReadsItsOwnPlan) {
    // Santiago's 6 September 2026 starts at 01:00.
    test::ScopedTz tz("America/Santiago");
    test::TempStore temp;
    util::ScopedNow now(1'788'667'200);
    EXPECT_EQ(util::local_date_string(util::now_secs()), "2026-09-06");
    EXPECT_EQ(local_hour(util::now_secs()), 1u);
    ASSERT_TRUE(
        temp.store().plans().upsert_schedule_day("p", "2026-09-06", {slot(0, "和小雨守夜", "with_friend")}));
    EXPECT_TRUE(is_with_friend_now(temp.store(), "p"));
}

}  // namespace
}  // namespace orvane::reply
