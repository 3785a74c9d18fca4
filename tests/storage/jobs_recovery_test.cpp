#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "family_test_util.h"
#include "jobs_test_util.h"
#include "storage/jobs/recovery.h"
#include "storage/store_jobs.h"
#include "storage/store_meta.h"
#include "support/captured_log.h"
#include "util/clock.h"

namespace orvane::storage {
namespace {

using namespace testing;

constexpr std::int64_t kNow = 1'780'000'000;

void add_message(Store& store, std::int64_t id, std::int64_t session_id, std::string_view role) {
    exec(store, fmt::format("INSERT INTO messages (id, session_id, role, content, created_at) "
                            "VALUES ({}, {}, '{}', 'x', 1)",
                            id, session_id, role));
}

TEST(JobsRecovery, InterruptedJobsComeBackThirtySecondsAfterStart) {
    JobsHarness h;
    Store& store = h.store();
    util::ScopedNow now(kNow);
    const std::int64_t refused = insert_job(store, running_job("", kNow - 50));
    const std::int64_t unkeyed = insert_job(store, running_job("", kNow - 50));
    const std::int64_t read = insert_job(store, running_job("read:p", kNow - 50, 2));
    const std::int64_t taken = insert_job(store, running_job("note_read:p", kNow - 50));
    const std::int64_t holder = insert_job(store, pending_job("note_read:p", kNow + 900));
    const std::int64_t older_twin = insert_job(store, running_job("moment:k", kNow - 50));
    const std::int64_t newer_twin = insert_job(store, running_job("moment:k", kNow - 50));
    exec(store, fmt::format("CREATE TRIGGER refuse BEFORE UPDATE ON async_jobs WHEN OLD.id = {} "
                            "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                            refused));
    test::CapturedLog log;

    auto thread = jobs::recover_jobs(h.context());
    thread->stop();

    expect_put_back(store, {unkeyed, read, newer_twin}, kNow + 30, "进程重启，重新排队");
    EXPECT_EQ(job_of(store, read).attempts, 2);
    expect_cancelled(store, {taken, older_twin}, kNow, "进程重启，但同 key 已有新任务接管，本任务作废");
    EXPECT_EQ(job_of(store, holder).trigger_at, kNow + 900);
    EXPECT_EQ(job_of(store, refused).status, "running");  // left for the janitor
    EXPECT_EQ(log.lines_with(fmt::format("[jobs] 任务 #{} 放回队列失败: refused", refused)).size(), 1U);
    EXPECT_EQ(log.lines_with("[jobs] 恢复 5 个中断中的异步任务").size(), 1U);
}

TEST(JobsRecovery, RepliesThatNeverLandedAreReadAgain) {
    JobsHarness h;
    Store& store = h.store();
    util::ScopedNow now(kNow);
    add_message(store, 46, 12, "user");
    add_message(store, 47, 12, "assistant");  // before the batch was read
    // What she said ahead of her tools before the crash: the marker goes only
    // with her final reply, so the batch is read again all the same.
    add_message(store, 48, 13, "assistant");
    add_message(store, 49, 14, "assistant");
    ASSERT_TRUE(
        store.meta().set_meta("pending_reply_p", R"({"sid":12,"up_to":45,"prev":40,"max_id":47,"ts":1})"));
    ASSERT_TRUE(
        store.meta().set_meta("pending_reply_q", R"({"sid":13,"up_to":6,"prev":5,"max_id":7,"ts":1})"));
    ASSERT_TRUE(store.meta().set_meta("chat_read_q", "9"));
    // A marker of an older version without max_id reads the same.
    ASSERT_TRUE(store.meta().set_meta("pending_reply_r", R"({"sid":14,"up_to":50,"prev":3})"));
    ASSERT_TRUE(store.meta().set_meta("pending_reply_bad", "not json"));
    ASSERT_TRUE(store.meta().set_meta("pending_reply_zero", R"({"sid":0,"prev":1})"));
    ASSERT_TRUE(store.meta().set_meta("pending_reply_", R"({"sid":12,"prev":1,"up_to":45,"max_id":47})"));
    ASSERT_TRUE(store.meta().set_meta("pending_replyX", R"({"sid":12,"prev":1,"up_to":45,"max_id":47})"));
    // A read of p that was running: put back, and the recovered read merges into it.
    const std::int64_t read = insert_job(store, running_job("read:p", kNow - 50));
    test::CapturedLog log;

    auto thread = jobs::recover_jobs(h.context());
    thread->stop();

    EXPECT_EQ(store.meta().get_meta("chat_read_p"), "40");
    EXPECT_EQ(store.meta().get_meta("chat_read_q"), "5");
    EXPECT_EQ(store.meta().get_meta("chat_read_r"), "3");
    auto markers = store.meta().scan_meta_prefix("pending_reply");
    ASSERT_TRUE(markers);
    ASSERT_EQ(markers->size(), 1U);
    EXPECT_EQ(markers->front().first, "pending_replyX");
    EXPECT_EQ(
        count_of(store, "SELECT COUNT(*) FROM async_jobs WHERE status = 'pending' AND dedup_key = 'read:p'"),
        1);
    EXPECT_EQ(job_of(store, read).trigger_at, kNow + 30);
    EXPECT_EQ(store.jobs().pending_job_trigger_at("read:r"), kNow + 30);
    EXPECT_EQ(store.jobs().pending_job_trigger_at("read:q"), kNow + 30);
    EXPECT_EQ(count_of(store, "SELECT COUNT(*) FROM async_jobs"), 3);
    EXPECT_EQ(log.lines_with("[read] p 关机前有已读未回的消息，水位回滚至 40 并安排补答").size(), 1U);
    EXPECT_EQ(log.lines_with("[jobs] 补答 3 个关机前未落地的回复").size(), 1U);
}

TEST(JobsRecovery, StartsTheJobsThreadAfterTheRepair) {
    JobsHarness h;
    util::ScopedNow now(kNow);
    const std::int64_t due = insert_job(h.store(), pending_job("", kNow - 1));
    auto thread = jobs::recover_jobs(h.context());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (job_of(h.store(), due).status != "done" && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    thread->stop();
    thread->wait_idle();
    EXPECT_EQ(job_of(h.store(), due).status, "done");
    EXPECT_FALSE(h.planned.empty());
}

}  // namespace
}  // namespace orvane::storage
