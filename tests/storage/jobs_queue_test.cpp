#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "family_test_util.h"
#include "jobs_test_util.h"
#include "storage/store_jobs.h"
#include "support/captured_log.h"
#include "util/clock.h"
#include "util/utf8.h"

namespace orvane::storage {
namespace {

using namespace testing;

constexpr std::int64_t kNow = 1'780'000'000;

TEST(JobQueue, JobsSurviveReopen) {
    test::TempStore temp;
    util::ScopedNow now(kNow);
    auto id = temp.store().jobs().enqueue_job("moment_post", "p1", kNow + 60, R"({"kind":"x"})", "");
    ASSERT_TRUE(id);

    auto reopened = Store::open(temp.db_path(), temp.keys());
    ASSERT_TRUE(reopened) << reopened.error().display();
    const AsyncJob job = job_of(**reopened, *id);
    EXPECT_EQ(job.job_type, "moment_post");
    EXPECT_EQ(job.persona_id, "p1");
    EXPECT_EQ(job.trigger_at, kNow + 60);
    EXPECT_EQ(job.payload, R"({"kind":"x"})");
    EXPECT_EQ(job.status, "pending");
    EXPECT_EQ(job.attempts, 0);
    EXPECT_EQ(job.created_at, kNow);
    EXPECT_EQ(job.updated_at, kNow);
}

TEST(JobQueue, SameKeyMergesKeepingEarlierDueTimeAndNonEmptyPayload) {
    test::TempStore temp;
    Store& store = temp.store();
    util::ScopedNow now(kNow);
    auto first = store.jobs().enqueue_job("read_reply", "p", 100, "first", "read:p");
    now.set(kNow + 5);
    auto earlier_empty = store.jobs().enqueue_job("other_type", "q", 50, "", "read:p");
    ASSERT_TRUE(first && earlier_empty);
    EXPECT_EQ(*earlier_empty, *first);
    AsyncJob job = job_of(store, *first);
    EXPECT_EQ(job.trigger_at, 50);
    EXPECT_EQ(job.payload, "first");  // an empty payload keeps the old one
    EXPECT_EQ(job.job_type, "read_reply");
    EXPECT_EQ(job.persona_id, "p");
    EXPECT_EQ(job.created_at, kNow);
    EXPECT_EQ(job.updated_at, kNow + 5);

    now.set(kNow + 9);
    auto later = store.jobs().enqueue_job("read_reply", "p", 200, "second", "read:p");
    ASSERT_TRUE(later);
    EXPECT_EQ(*later, *first);
    job = job_of(store, *first);
    EXPECT_EQ(job.trigger_at, 50);  // a later request never delays it
    EXPECT_EQ(job.payload, "second");
    EXPECT_EQ(job.attempts, 0);
    EXPECT_EQ(count_of(store, "SELECT COUNT(*) FROM async_jobs"), 1);
    EXPECT_EQ(store.jobs().pending_job_trigger_at("read:p"), 50);
    EXPECT_FALSE(in_transaction(store));
}

TEST(JobQueue, EmptyKeyNeverMerges) {
    test::TempStore temp;
    auto a = temp.store().jobs().enqueue_job("moment_post", "p", 10, "x", "");
    auto b = temp.store().jobs().enqueue_job("moment_post", "p", 10, "x", "");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(count_of(temp.store(), "SELECT COUNT(*) FROM async_jobs"), 2);
    EXPECT_EQ(temp.store().jobs().pending_job_trigger_at(""), std::nullopt);
}

TEST(JobQueue, KeyHeldOnlyByRunningRowQueuesNewRowAndPutBackIsCancelled) {
    test::TempStore temp;
    Store& store = temp.store();
    util::ScopedNow now(kNow);
    const std::int64_t running = insert_job(store, running_job("read:p", kNow - 10));
    auto fresh = store.jobs().enqueue_job("read_reply", "p", kNow + 30, "", "read:p");
    ASSERT_TRUE(fresh);
    EXPECT_NE(*fresh, running);

    test::CapturedLog log;
    ASSERT_TRUE(store.jobs().requeue_job(running, "网关超时", 120));
    const AsyncJob old = job_of(store, running);
    EXPECT_EQ(old.status, "cancelled");
    EXPECT_EQ(old.last_error, "网关超时（同 dedup_key 已有新任务接管，本任务作废）");
    EXPECT_EQ(old.updated_at, kNow);
    EXPECT_EQ(job_of(store, *fresh).status, "pending");
    EXPECT_EQ(log.lines_with(fmt::format("[jobs] 任务 #{} 重排队撞同 key 新 pending 任务（UNIQUE），旧任务转 "
                                         "cancelled，由新任务接管",
                                         running))
                  .size(),
              1U);
}

TEST(JobQueue, RequeueCancelFinishRecordTheirOutcome) {
    test::TempStore temp;
    Store& store = temp.store();
    util::ScopedNow now(kNow);
    const std::int64_t id = insert_job(store, running_job("", kNow - 100));
    std::string long_error;
    for (int i = 0; i < 600; ++i) {
        long_error += "错";
    }

    ASSERT_TRUE(store.jobs().requeue_job(id, long_error, 240));
    AsyncJob job = job_of(store, id);
    EXPECT_EQ(job.status, "pending");
    EXPECT_EQ(job.trigger_at, kNow + 240);
    EXPECT_EQ(job.updated_at, kNow);
    EXPECT_EQ(util::utf8_char_count(job.last_error), 500U);
    EXPECT_EQ(job.last_error.size(), 1500U);  // cut between characters

    now.set(kNow + 1);
    ASSERT_TRUE(store.jobs().cancel_job(id, std::string(501, 'x')));
    job = job_of(store, id);
    EXPECT_EQ(job.status, "cancelled");
    EXPECT_EQ(job.last_error, std::string(500, 'x'));
    EXPECT_EQ(job.updated_at, kNow + 1);

    now.set(kNow + 2);
    ASSERT_TRUE(store.jobs().finish_job(id));  // overwrites any status
    job = job_of(store, id);
    EXPECT_EQ(job.status, "done");
    EXPECT_EQ(job.last_error, "");
    EXPECT_EQ(job.updated_at, kNow + 2);
}

TEST(JobQueue, UnreadableColumnsReadAsDefaults) {
    test::TempStore temp;
    exec(temp.store(),
         "INSERT INTO async_jobs (job_type, persona_id, trigger_at, payload, dedup_key, status, attempts, "
         "created_at, updated_at, last_error) VALUES (X'00', 'p', 'soon', '', '', X'01', 'many', 1, 2, '')");
    auto jobs = temp.store().with_connection([](sql::Connection& c) {
        return sql::query_rows(
            c, fmt::format("SELECT {} FROM async_jobs", kJobColumns),
            [](const sql::Statement& row) -> DbResult<AsyncJob> { return job_from_row(row); });
    });
    ASSERT_TRUE(jobs);
    ASSERT_EQ(jobs->size(), 1U);
    const AsyncJob& job = jobs->front();
    EXPECT_EQ(job.status, "pending");
    EXPECT_EQ(job.job_type, "");
    EXPECT_EQ(job.trigger_at, 0);
    EXPECT_EQ(job.attempts, 0);
    EXPECT_EQ(job.persona_id, "p");
    EXPECT_EQ(job.updated_at, 2);
}

TEST(JobQueue, ClaimTakesAtMostEightDueRowsEarliestFirst) {
    test::TempStore temp;
    Store& store = temp.store();
    util::ScopedNow now(kNow);
    // (due time, id) of each due row, inserted out of due order; rows share
    // due times, and the eighth place falls inside a group of three.
    std::vector<std::pair<std::int64_t, std::int64_t>> due;
    for (int i = 0; i < 10; ++i) {
        const std::int64_t trigger = kNow - 100 + (i * 3) % 4 * 10;
        due.emplace_back(trigger, insert_job(store, pending_job("", trigger)));
    }
    insert_job(store, pending_job("", kNow + 1));
    insert_job(store, running_job("", kNow - 1000));
    std::sort(due.begin(), due.end());
    auto ids = [](const std::vector<AsyncJob>& jobs) {
        std::vector<std::int64_t> out;
        for (const AsyncJob& job : jobs) {
            out.push_back(job.id);
        }
        return out;
    };
    auto expected_ids = [&](std::size_t from, std::size_t to) {
        std::vector<std::int64_t> out;
        for (std::size_t i = from; i < to; ++i) {
            out.push_back(due[i].second);
        }
        return out;
    };

    auto claimed = store.jobs().claim_due_jobs(kNow, 8);
    ASSERT_TRUE(claimed);
    EXPECT_EQ(ids(*claimed), expected_ids(0, 8));
    for (const AsyncJob& job : *claimed) {
        EXPECT_EQ(job.status, "pending");  // as read before the claim
        EXPECT_EQ(job.attempts, 0);
        const AsyncJob stored = job_of(store, job.id);
        EXPECT_EQ(stored.status, "running");
        EXPECT_EQ(stored.attempts, 1);
        EXPECT_EQ(stored.updated_at, kNow);
    }
    auto rest = store.jobs().claim_due_jobs(kNow, 8);
    ASSERT_TRUE(rest);
    EXPECT_EQ(ids(*rest), expected_ids(8, 10));
    EXPECT_TRUE(store.jobs().claim_due_jobs(kNow, 8)->empty());
    EXPECT_FALSE(in_transaction(store));
}

TEST(JobQueue, FailedClaimClaimsNothing) {
    test::TempStore temp;
    Store& store = temp.store();
    const std::int64_t first = insert_job(store, pending_job("", 1));
    const std::int64_t second = insert_job(store, pending_job("", 2));
    exec(store, fmt::format("CREATE TRIGGER refuse_claim BEFORE UPDATE ON async_jobs WHEN OLD.id = {} "
                            "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                            second));
    EXPECT_FALSE(store.jobs().claim_due_jobs(10, 8));
    EXPECT_EQ(job_of(store, first).status, "pending");
    EXPECT_EQ(job_of(store, first).attempts, 0);
    EXPECT_FALSE(in_transaction(store));
}

}  // namespace
}  // namespace orvane::storage
