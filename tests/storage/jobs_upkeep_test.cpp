#include <gtest/gtest.h>

#include "family_test_util.h"
#include "jobs_test_util.h"
#include "storage/store_jobs.h"
#include "support/captured_log.h"
#include "support/scoped_tz.h"
#include "util/clock.h"
#include "util/local_dates.h"

namespace orvane::storage {
namespace {

using namespace testing;

constexpr std::int64_t kNow = 1'780'000'000;
constexpr std::int64_t kDay = 86'400;

void add_event_at(Store& store, std::string_view persona, std::string_view kind, std::int64_t at) {
    exec(store, fmt::format("INSERT INTO events (persona_id, kind, content, meta_json, ref_id, delta_mood, "
                            "created_at) VALUES ('{}', '{}', 'x', '', 5, 1, {})",
                            persona, kind, at));
}

void add_circle_memory(Store& store, std::string_view content, std::string_view importance,
                       std::int64_t reinforced) {
    exec(store, fmt::format("INSERT INTO circle_memories (persona_id, content, importance, created_at, "
                            "last_reinforced) VALUES ('p', '{}', '{}', 0, {})",
                            content, importance, reinforced));
}

std::int64_t job_with_update(Store& store, std::string_view status, std::int64_t updated_at) {
    AsyncJob job = pending_job("", kNow + 1'000'000);  // never due in these tests
    job.status = std::string(status);
    job.updated_at = updated_at;
    return insert_job(store, job);
}

bool job_exists(Store& store, std::int64_t id) {
    return store.jobs().get_job(id).value_or(std::nullopt).has_value();
}

TEST(JobsUpkeep, DailyUpkeepDeletesExactlyPastItsCutOffsOncePerLocalDate) {
    JobsHarness h;
    Store& store = h.store();
    util::ScopedNow now(kNow);
    const std::int64_t done_at_cutoff = job_with_update(store, "done", kNow - 7 * kDay);
    const std::int64_t done_older = job_with_update(store, "done", kNow - 7 * kDay - 1);
    const std::int64_t cancelled_older = job_with_update(store, "cancelled", kNow - 7 * kDay - 1);
    const std::int64_t pending_older = job_with_update(store, "pending", kNow - 30 * kDay);
    add_event_at(store, "p", "meal", kNow - 90 * kDay);
    add_event_at(store, "p", "meal", kNow - 90 * kDay - 1);
    add_circle_memory(store, "high at cut-off", "high", kNow - 90 * kDay);
    add_circle_memory(store, "high older", "high", kNow - 90 * kDay - 1);
    add_circle_memory(store, "high 60 days", "high", kNow - 60 * kDay);
    add_circle_memory(store, "mid at cut-off", "mid", kNow - 30 * kDay);
    add_circle_memory(store, "mid older", "mid", kNow - 30 * kDay - 1);
    add_circle_memory(store, "mid 60 days", "mid", kNow - 60 * kDay);
    test::CapturedLog log;

    jobs::JobsThread thread(h.context());
    thread.run_round(kNow);
    EXPECT_TRUE(job_exists(store, done_at_cutoff));
    EXPECT_FALSE(job_exists(store, done_older));
    EXPECT_FALSE(job_exists(store, cancelled_older));
    EXPECT_TRUE(job_exists(store, pending_older));
    EXPECT_EQ(
        count_of(store, fmt::format("SELECT COUNT(*) FROM events WHERE created_at = {}", kNow - 90 * kDay)),
        1);
    EXPECT_EQ(count_of(store, "SELECT COUNT(*) FROM events"), 1);
    auto kept = store.with_connection([](sql::Connection& c) {
        return sql::query_rows(c, "SELECT content FROM circle_memories ORDER BY content",
                               [](const sql::Statement& row) { return row.get_text(0); });
    });
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, (std::vector<std::string>{"high 60 days", "high at cut-off", "mid at cut-off"}));
    EXPECT_EQ(log.lines_with("[jobs] 清理 2 条已完成异步任务").size(), 1U);
    EXPECT_EQ(log.lines_with("[life] 滚动清理 1 条过期事件").size(), 1U);
    EXPECT_EQ(log.lines_with("[circle] 清理 3 条过期圈子记忆").size(), 1U);

    // Later rounds of the same local date leave new old rows alone; the
    // first round of the next date takes them.
    const std::int64_t done_later = job_with_update(store, "done", kNow - 30 * kDay);
    now.set(kNow + 60);
    thread.run_round(kNow + 60);
    EXPECT_TRUE(job_exists(store, done_later));
    now.set(kNow + kDay);
    thread.run_round(kNow + kDay);
    EXPECT_FALSE(job_exists(store, done_later));
}

TEST(JobsUpkeep, JanitorPutsBackOrGivesUpSilentJobsKeepingOnePendingPerKey) {
    JobsHarness h;
    Store& store = h.store();
    util::ScopedNow now(kNow);
    const std::int64_t stale = kNow - 1800;
    const std::int64_t no_key =
        insert_job(store, running_job("", stale - 5, 1));  // handled after the conflicts
    const std::int64_t at_limit = insert_job(store, running_job("read:a", stale, 2));
    const std::int64_t fresh = insert_job(store, running_job("read:b", stale + 1, 1));
    const std::int64_t spent = insert_job(store, running_job("read:c", stale - 60, 3));
    const std::int64_t taken = insert_job(store, running_job("read:d", stale - 60, 1));
    const std::int64_t holder = insert_job(store, pending_job("read:d", kNow + 500));
    const std::int64_t older_twin = insert_job(store, running_job("read:e", stale - 60, 1));
    const std::int64_t newer_twin = insert_job(store, running_job("read:e", stale - 60, 1));
    test::CapturedLog log;

    jobs::JobsThread thread(h.context());
    thread.run_round(kNow);
    thread.wait_idle();

    expect_put_back(store, {no_key, at_limit, newer_twin}, kNow + 60,
                    "执行超时未回写（疑似卡死/崩溃），自动回收重试");
    EXPECT_EQ(job_of(store, at_limit).attempts, 2);
    EXPECT_EQ(job_of(store, fresh).status, "running");
    expect_cancelled(store, {spent}, kNow, "执行超时未回写且重试次数用尽，自动终止");
    expect_cancelled(
        store, {taken, older_twin}, kNow,
        "执行超时未回写（疑似卡死/崩溃），自动回收重试（同 dedup_key 已有新任务接管，本任务作废）");
    const AsyncJob kept = job_of(store, holder);
    EXPECT_EQ(kept.status, "pending");
    EXPECT_EQ(kept.trigger_at, kNow + 500);
    EXPECT_EQ(log.lines_with("[jobs] 巡检：回收 3 个卡死任务，终止 1 个超限任务").size(), 1U);
    EXPECT_EQ(log.lines_with("[jobs] 巡检：2 个卡死任务的 key 已被新任务占用，转 cancelled").size(), 1U);
}

TEST(JobsUpkeep, JanitorLogsAFailedPutBackAndGoesOn) {
    test::TempStore temp;
    Store& store = temp.store();
    const std::int64_t later = insert_job(store, running_job("", kNow - 4000));
    const std::int64_t refused = insert_job(store, running_job("", kNow - 4000));
    exec(store, fmt::format("CREATE TRIGGER refuse BEFORE UPDATE ON async_jobs WHEN OLD.id = {} "
                            "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                            refused));
    test::CapturedLog log;
    auto sweep = store.jobs().sweep_stale_jobs(kNow);
    ASSERT_TRUE(sweep);
    EXPECT_EQ(sweep->put_back, 1);
    EXPECT_EQ(job_of(store, later).status, "pending");
    EXPECT_EQ(job_of(store, refused).status, "running");
    EXPECT_EQ(log.lines_with(fmt::format("[jobs] 任务 #{} 放回队列失败: refused", refused)).size(), 1U);
}

class ReplyFoldTest : public ::testing::Test {
protected:
    test::ScopedTz tz_{"CST-8"};  // UTC+8: local half-days differ from UTC ones
    test::TempStore temp_;
    Store& store() { return temp_.store(); }

    std::int64_t local(int day, int hour, int minute, int second = 0) {
        auto date = util::CalendarDate{2026, 3, static_cast<unsigned>(day)};
        return *util::unique_local_time(date, hour, minute, second);
    }

    struct Row {
        std::string persona_id;
        std::string content;
        std::int64_t created_at;
        bool operator==(const Row&) const = default;
    };
    std::vector<Row> replies() {
        auto rows = store().with_connection([](sql::Connection& c) {
            return sql::query_rows(
                c,
                "SELECT persona_id, content, created_at FROM events WHERE kind = 'chat_reply' "
                "ORDER BY persona_id, created_at",
                [](const sql::Statement& row) -> DbResult<Row> {
                    return Row{*row.get_text(0), *row.get_text(1), *row.get_int64(2)};
                });
        });
        EXPECT_TRUE(rows);
        return rows ? *rows : std::vector<Row>{};
    }
};

TEST_F(ReplyFoldTest, FoldsEachPersonasLocalHalfDaysOlderThanSixHours) {
    const std::int64_t now = local(12, 12, 0);
    const std::int64_t cutoff = now - 21'600;
    // 07:00 local is 23:00 UTC the day before: one local half-day, two UTC ones.
    for (auto [h, m] : {std::pair{7, 0}, {8, 30}, {9, 40}}) {
        add_event_at(store(), "p", "chat_reply", local(10, h, m));
    }
    add_event_at(store(), "p", "chat_reply", local(10, 15, 0));  // alone in its half-day
    add_event_at(store(), "p", "meal", local(10, 8, 0));
    add_event_at(store(), "q", "chat_reply", local(10, 10, 0));
    add_event_at(store(), "q", "chat_reply", local(10, 13, 0));  // the other half
    add_event_at(store(), "q", "chat_reply", local(10, 23, 59, 59));
    add_event_at(store(), "p", "chat_reply", cutoff - 2);
    add_event_at(store(), "p", "chat_reply", cutoff - 1);
    add_event_at(store(), "p", "chat_reply", cutoff);  // not older than six hours

    const ReplyFold fold = store().jobs().fold_reply_events(cutoff);
    EXPECT_FALSE(fold.error);
    EXPECT_EQ(fold.folded, 3);
    const std::string morning = "上午陆陆续续回了 TA 几次消息";
    const std::string afternoon = "下午陆陆续续回了 TA 几次消息";
    EXPECT_EQ(replies(), (std::vector<Row>{{"p", morning, local(10, 9, 40)},
                                           {"p", "x", local(10, 15, 0)},
                                           {"p", morning, cutoff - 1},
                                           {"p", "x", cutoff},
                                           {"q", "x", local(10, 10, 0)},
                                           {"q", afternoon, local(10, 23, 59, 59)}}));
    EXPECT_EQ(count_of(store(), "SELECT COUNT(*) FROM events WHERE kind = 'meal'"), 1);
    EXPECT_EQ(count_of(store(),
                       "SELECT COUNT(*) FROM events WHERE content LIKE '%陆陆续续%' AND ref_id IS NULL "
                       "AND meta_json = '' AND delta_mood = 0"),
              3);

    // The summary is itself a reply event: the rest of its half-day joins it later.
    const ReplyFold again = store().jobs().fold_reply_events(cutoff + 1);
    EXPECT_EQ(again.folded, 1);
    auto rows = replies();
    ASSERT_EQ(rows.size(), 5U);
    EXPECT_EQ(rows[2], (Row{"p", morning, cutoff}));
}

TEST_F(ReplyFoldTest, AFailedGroupEndsTheFoldAndKeepsWhatWasFolded) {
    add_event_at(store(), "a", "chat_reply", local(10, 8, 0));
    add_event_at(store(), "a", "chat_reply", local(10, 9, 0));
    add_event_at(store(), "b", "chat_reply", local(10, 8, 0));
    add_event_at(store(), "b", "chat_reply", local(10, 9, 0));
    exec(store(),
         "CREATE TRIGGER refuse BEFORE INSERT ON events WHEN NEW.persona_id = 'b' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    const ReplyFold fold = store().jobs().fold_reply_events(local(11, 0, 0));
    EXPECT_EQ(fold.folded, 1);
    ASSERT_TRUE(fold.error);
    EXPECT_EQ(fold.error->message, "refused");
    // b's delete and insert were one transaction: its events are all there.
    EXPECT_EQ(count_of(store(), "SELECT COUNT(*) FROM events WHERE persona_id = 'b'"), 2);
    EXPECT_EQ(count_of(store(), "SELECT COUNT(*) FROM events WHERE persona_id = 'a'"), 1);
    EXPECT_FALSE(in_transaction(store()));
}

}  // namespace
}  // namespace orvane::storage
