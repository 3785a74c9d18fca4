#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "family_test_util.h"
#include "jobs_test_util.h"
#include "storage/jobs/producers.h"
#include "support/captured_log.h"
#include "util/clock.h"
#include "util/result.h"

namespace orvane::storage {
namespace {

using namespace testing;

constexpr std::int64_t kNow = 1'780'000'000;

std::set<std::int64_t> ids_of(const std::vector<AsyncJob>& jobs) {
    std::set<std::int64_t> ids;
    for (const AsyncJob& job : jobs) {
        ids.insert(job.id);
    }
    return ids;
}

TEST(JobsThread, BacklogDrainsEightPerRoundEarliestFirst) {
    JobsHarness h;
    util::ScopedNow now(kNow);
    std::vector<std::int64_t> ids;  // by due time
    for (int i = 0; i < 20; ++i) {
        ids.push_back(insert_job(h.store(), pending_job("", kNow - 100 + i)));
    }
    jobs::JobsThread thread(h.context());
    for (std::size_t round = 0; round < 3; ++round) {
        h.executor->clear();
        thread.run_round(kNow + static_cast<std::int64_t>(round));
        thread.wait_idle();
        const std::size_t begin = round * 8;
        const std::size_t end = std::min<std::size_t>(begin + 8, ids.size());
        EXPECT_EQ(ids_of(h.executor->ran()), std::set<std::int64_t>(ids.begin() + begin, ids.begin() + end));
    }
    for (std::int64_t id : ids) {
        EXPECT_EQ(job_of(h.store(), id).status, "done");
    }
}

TEST(JobsThread, FailingJobRetriesAfter120And240SecondsThenIsCancelled) {
    JobsHarness h;
    util::ScopedNow now(kNow);
    h.executor->behaviour = [](const AsyncJob&) -> util::Result<void, std::string> {
        return std::unexpected(std::string("网关不可用"));
    };
    const std::int64_t id = insert_job(h.store(), pending_job("read:p", kNow));
    jobs::JobsThread thread(h.context());
    test::CapturedLog log;

    thread.run_round(kNow);
    thread.wait_idle();
    AsyncJob job = job_of(h.store(), id);
    EXPECT_EQ(job.status, "pending");
    EXPECT_EQ(job.trigger_at, kNow + 120);
    EXPECT_EQ(job.attempts, 1);
    EXPECT_EQ(job.last_error, "网关不可用");
    EXPECT_EQ(
        log.lines_with(fmt::format("[jobs] 任务 #{} read_reply 失败（第 1 次，120s 后重试）: 网关不可用", id))
            .size(),
        1U);

    now.set(kNow + 119);
    thread.run_round(kNow + 119);
    thread.wait_idle();
    EXPECT_EQ(h.executor->ran().size(), 1U);

    now.set(kNow + 120);
    thread.run_round(kNow + 120);
    thread.wait_idle();
    job = job_of(h.store(), id);
    EXPECT_EQ(job.trigger_at, kNow + 120 + 240);
    EXPECT_EQ(job.attempts, 2);

    now.set(kNow + 360);
    thread.run_round(kNow + 360);
    thread.wait_idle();
    job = job_of(h.store(), id);
    EXPECT_EQ(job.status, "cancelled");
    EXPECT_EQ(job.attempts, 3);
    EXPECT_EQ(job.last_error, "网关不可用");
    EXPECT_EQ(h.executor->ran().size(), 3U);
    EXPECT_EQ(
        log.lines_with(fmt::format("[jobs] 任务 #{} read_reply 已执行 3 次仍失败，取消任务: 网关不可用", id))
            .size(),
        1U);
    // The executor saw each claim's row as read before it.
    EXPECT_EQ(h.executor->ran()[2].attempts, 2);
}

TEST(JobsThread, ThrowingJobFailsAlone) {
    JobsHarness h;
    util::ScopedNow now(kNow);
    const std::int64_t before = insert_job(h.store(), pending_job("", kNow - 3));
    const std::int64_t thrower = insert_job(h.store(), pending_job("", kNow - 2));
    const std::int64_t after = insert_job(h.store(), pending_job("", kNow - 1));
    h.executor->behaviour = [thrower](const AsyncJob& job) -> util::Result<void, std::string> {
        if (job.id == thrower) {
            throw std::runtime_error("index out of range");
        }
        return {};
    };
    jobs::JobsThread thread(h.context());
    thread.run_round(kNow);
    thread.wait_idle();
    EXPECT_EQ(job_of(h.store(), before).status, "done");
    EXPECT_EQ(job_of(h.store(), after).status, "done");
    const AsyncJob failed = job_of(h.store(), thrower);
    EXPECT_EQ(failed.status, "pending");
    EXPECT_EQ(failed.last_error, "任务执行崩溃（panic）: index out of range");
    EXPECT_EQ(failed.trigger_at, kNow + 120);

    // The thread goes on.
    insert_job(h.store(), pending_job("", kNow));
    thread.run_round(kNow + 1);
    thread.wait_idle();
    EXPECT_EQ(h.executor->ran().size(), 4U);
}

TEST(JobsThread, CommentRepliesRunInOneTaskPerPersona) {
    JobsHarness h;
    util::ScopedNow now(kNow);
    std::vector<std::int64_t> comment_ids;
    for (const char* persona : {"A", "B", "A", "A"}) {
        jobs::schedule_moment_reply(h.store(), persona, 7, "", "user", std::string("to ") + persona,
                                    kNow - 10);
    }
    AsyncJob broken = pending_job("", kNow - 5);
    broken.job_type = "comment_reply";
    broken.persona_id = "A";
    broken.payload = "{not json";
    const std::int64_t broken_id = insert_job(h.store(), broken);
    const std::int64_t read_id = insert_job(h.store(), pending_job("read:A", kNow - 1));

    jobs::JobsThread thread(h.context());
    thread.run_round(kNow);
    thread.wait_idle();

    auto groups = h.executor->groups();
    std::sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    ASSERT_EQ(groups.size(), 2U);
    EXPECT_EQ(groups[0].first, "A");
    ASSERT_EQ(groups[0].second.size(), 3U);  // the unreadable payload is left out
    EXPECT_EQ(groups[0].second[0].comment_text, "to A");
    EXPECT_EQ(groups[1].first, "B");
    EXPECT_EQ(groups[1].second.size(), 1U);
    ASSERT_EQ(h.executor->ran().size(), 1U);
    EXPECT_EQ(h.executor->ran()[0].id, read_id);
    EXPECT_EQ(count_of(h.store(), "SELECT COUNT(*) FROM async_jobs WHERE status = 'done'"), 6);
    EXPECT_EQ(job_of(h.store(), broken_id).status, "done");
}

TEST(JobsThread, CrashingCommentGroupIsPutBackJobByJob) {
    JobsHarness h;
    util::ScopedNow now(kNow);
    jobs::schedule_moment_reply(h.store(), "A", 7, "", "user", "x", kNow - 2);
    jobs::schedule_moment_reply(h.store(), "A", 7, "", "user", "y", kNow - 1);
    exec(h.store(), "UPDATE async_jobs SET attempts = 2 WHERE id = 2");
    h.executor->group_behaviour = [](std::string_view) { throw std::runtime_error("boom"); };
    test::CapturedLog log;
    jobs::JobsThread thread(h.context());
    thread.run_round(kNow);
    thread.wait_idle();

    const AsyncJob first = job_of(h.store(), 1);
    EXPECT_EQ(first.status, "pending");
    EXPECT_EQ(first.trigger_at, kNow + 120);
    EXPECT_EQ(first.last_error, "评论回复崩溃（panic）");
    const AsyncJob third_claim = job_of(h.store(), 2);
    EXPECT_EQ(third_claim.status, "cancelled");
    EXPECT_EQ(third_claim.last_error, "评论回复反复崩溃，已终止");
    EXPECT_EQ(log.lines_with("[jobs] 评论回复组崩溃（panic）: boom，逐条按失败重排").size(), 1U);
}

TEST(JobsThread, MomentSlotHookRunsOncePerNewMinuteForTheActivePersona) {
    JobsHarness h;
    test::CapturedLog log;
    jobs::JobsThread thread(h.context());
    const std::int64_t minute_start = kNow / 60 * 60;
    for (std::int64_t t : {minute_start, minute_start + 59, minute_start + 60, minute_start + 61}) {
        thread.run_round(t);
    }
    ASSERT_EQ(h.planned.size(), 2U);
    EXPECT_EQ(h.planned[0], std::pair(std::string("active"), minute_start));
    EXPECT_EQ(h.planned[1].second, minute_start + 60);

    h.planner_error = "slot table unreadable";
    thread.run_round(minute_start + 120);
    EXPECT_EQ(log.lines_with("[moments] 机会槽评估失败: slot table unreadable").size(), 1U);

    auto context = h.context();
    context.plan_moment_slots = nullptr;  // not plugged in yet
    jobs::JobsThread unplugged(context);
    unplugged.run_round(kNow);
    EXPECT_EQ(
        log.lines_with(std::string("[moments] 机会槽评估失败: ") + std::string(jobs::kNoMomentSlotPlanner))
            .size(),
        1U);
}

// A job fails on a store that then refuses every write (a full disk), so its
// put-back fails too; once writes work again it is back in the queue, due
// after its back-off, and runs again without a restart.
TEST(JobsThread, AJobWhosePutBackWasRefusedRunsAgainOnceTheStoreTakesWrites) {
    struct Case {
        std::int64_t writes_back_at;  // seconds after the failure
        std::int64_t runs_again_at;
    };
    for (const Case c : {Case{30, 120}, Case{300, 300}}) {
        SCOPED_TRACE(c.writes_back_at);
        JobsHarness h;
        util::ScopedNow now(kNow);
        h.executor->behaviour = [&h](const AsyncJob& job) -> util::Result<void, std::string> {
            if (job.attempts == 0) {  // the row as claimed, before its count went up
                h.temp.refuse_writes(true);
                return std::unexpected(std::string("回复气泡落库失败"));
            }
            return {};
        };
        const std::int64_t id = insert_job(h.store(), pending_job("read:p", kNow));
        jobs::JobsThread thread(h.context());
        test::CapturedLog log;

        std::int64_t at = kNow;
        auto second = [&](std::int64_t t) {
            at = t;
            now.set(t);
            thread.run_round(t);
            thread.wait_idle();
        };
        second(kNow);
        EXPECT_EQ(log.lines_with(fmt::format("[jobs] 任务 #{} 重排队失败: ", id)).size(), 1U);
        EXPECT_EQ(job_of(h.store(), id).status, "running");
        while (at < kNow + c.writes_back_at - 1) {
            second(at + 1);
        }
        EXPECT_EQ(log.lines_with(fmt::format("[jobs] 任务 #{} 重排队失败: ", id)).size(), 1U)
            << "logged once, not every round";
        h.temp.refuse_writes(false);
        while (h.executor->ran().size() < 2 && at < kNow + 600) {
            second(at + 1);
        }
        EXPECT_EQ(at, kNow + c.runs_again_at);
        const AsyncJob job = job_of(h.store(), id);
        EXPECT_EQ(job.status, "done");
        EXPECT_EQ(job.attempts, 2);
    }
}

TEST(JobsThread, FailedClaimIsLoggedAndDispatchesNothing) {
    JobsHarness h;
    insert_job(h.store(), pending_job("", 1));
    exec(h.store(),
         "CREATE TRIGGER refuse_claim BEFORE UPDATE ON async_jobs WHEN NEW.status = 'running' "
         "BEGIN SELECT RAISE(ABORT, 'disk I/O'); END;");
    test::CapturedLog log;
    jobs::JobsThread thread(h.context());
    thread.run_round(kNow);
    thread.wait_idle();
    EXPECT_TRUE(h.executor->ran().empty());
    EXPECT_EQ(log.lines_with("[jobs] 读取到期任务失败: disk I/O").size(), 1U);
}

}  // namespace
}  // namespace orvane::storage
