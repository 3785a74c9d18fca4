#include <gtest/gtest.h>

#include "family_test_util.h"
#include "jobs_test_util.h"
#include "storage/jobs/producers.h"
#include "support/captured_log.h"
#include "util/clock.h"

namespace orvane::storage {
namespace {

using namespace testing;

constexpr std::int64_t kNow = 1'780'000'000;

std::vector<AsyncJob> all_jobs(Store& store) {
    auto jobs = store.with_connection([](sql::Connection& c) {
        return sql::query_rows(
            c, fmt::format("SELECT {} FROM async_jobs ORDER BY id", kJobColumns),
            [](const sql::Statement& row) -> DbResult<AsyncJob> { return job_from_row(row); });
    });
    EXPECT_TRUE(jobs);
    return jobs ? *jobs : std::vector<AsyncJob>{};
}

TEST(JobProducers, ReadJobsKeepOnePendingRowAtTheEarliestTime) {
    test::TempStore temp;
    for (std::int64_t due : {100, 50, 200}) {
        jobs::schedule_read_job(temp.store(), "p", due);
    }
    auto jobs = all_jobs(temp.store());
    ASSERT_EQ(jobs.size(), 1U);
    EXPECT_EQ(jobs[0].job_type, "read_reply");
    EXPECT_EQ(jobs[0].dedup_key, "read:p");
    EXPECT_EQ(jobs[0].payload, "");
    EXPECT_EQ(jobs[0].trigger_at, 50);
}

TEST(JobProducers, NoteReadWaitsAtLeastOneSecond) {
    test::TempStore temp;
    util::ScopedNow now(kNow);
    test::CapturedLog log;
    jobs::schedule_note_read_job(temp.store(), "p", -5);
    jobs::schedule_note_read_job(temp.store(), "q", 0);
    jobs::schedule_note_read_job(temp.store(), "r", 3600);
    auto jobs = all_jobs(temp.store());
    ASSERT_EQ(jobs.size(), 3U);
    EXPECT_EQ(jobs[0].trigger_at, kNow + 1);
    EXPECT_EQ(jobs[0].dedup_key, "note_read:p");
    EXPECT_EQ(jobs[0].job_type, "note_read");
    EXPECT_EQ(jobs[1].trigger_at, kNow + 1);
    EXPECT_EQ(jobs[2].trigger_at, kNow + 3600);
    EXPECT_EQ(
        log.lines_with(fmt::format("[note] 安排 p 看纸条（现实便签），1s 后（due={}）", kNow + 1)).size(),
        1U);
}

TEST(JobProducers, PayloadsAreCompactWithSortedMembers) {
    test::TempStore temp;
    jobs::MomentPostRequest post;
    post.persona_id = "p";
    post.kind = "activity";
    post.content = "去海边";
    post.source_intent = "s";
    post.visibility = "public";
    post.trigger_at = 7;
    jobs::schedule_moment_post(temp.store(), post);
    jobs::schedule_moment_post(temp.store(), post);
    post.image_prompt = "海";
    post.image_use_ref = true;
    post.ref_asset_id = "a1";
    post.image_home_ref = "h";
    jobs::schedule_moment_post(temp.store(), post);
    jobs::schedule_moment_reply(temp.store(), "author", 42, "", "user", "好看", 9);

    auto jobs = all_jobs(temp.store());
    ASSERT_EQ(jobs.size(), 4U);
    EXPECT_EQ(jobs[0].payload,
              R"({"content":"去海边","image_home_ref":null,"image_prompt":null,"image_use_ref":false,)"
              R"("kind":"activity","ref_asset_id":null,"source_intent":"s","visibility":"public"})");
    EXPECT_NE(jobs[0].id, jobs[1].id);
    EXPECT_EQ(jobs[1].payload, jobs[0].payload);
    EXPECT_EQ(jobs[2].payload,
              R"({"content":"去海边","image_home_ref":"h","image_prompt":"海","image_use_ref":true,)"
              R"("kind":"activity","ref_asset_id":"a1","source_intent":"s","visibility":"public"})");
    EXPECT_EQ(jobs[0].job_type, "moment_post");
    EXPECT_EQ(jobs[0].dedup_key, "");
    EXPECT_EQ(jobs[3].job_type, "comment_reply");
    EXPECT_EQ(jobs[3].persona_id, "author");
    EXPECT_EQ(jobs[3].trigger_at, 9);
    EXPECT_EQ(jobs[3].payload,
              R"({"comment_text":"好看","commenter_pid":"user","moment_id":42,"reply_to":""})");

    auto parsed = jobs::parse_comment_reply_payload(jobs[3].payload);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->moment_id, 42);
    EXPECT_EQ(parsed->comment_text, "好看");
    for (const char* bad : {"", "not json", "[]",
                            R"({"moment_id":"42","reply_to":"","commenter_pid":"u",)"
                            R"("comment_text":"x"})",
                            R"({"moment_id":1,"reply_to":"","commenter_pid":"u"})"}) {
        EXPECT_FALSE(jobs::parse_comment_reply_payload(bad)) << bad;
    }
}

TEST(JobProducers, RefusedInsertIsLoggedAndDropped) {
    test::TempStore temp;
    exec(temp.store(),
         "CREATE TRIGGER refuse_jobs BEFORE INSERT ON async_jobs BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    test::CapturedLog log;
    jobs::schedule_read_job(temp.store(), "p", 1);
    jobs::schedule_note_read_job(temp.store(), "p", 1);
    jobs::schedule_moment_post(temp.store(), jobs::MomentPostRequest{});
    jobs::schedule_moment_reply(temp.store(), "p", 1, "", "user", "x", 1);
    for (const char* line : {"[jobs] 安排读手机失败: refused", "[jobs] 安排看纸条失败: refused",
                             "[jobs] 安排发朋友圈失败: refused", "[jobs] 安排朋友圈回复失败: refused"}) {
        EXPECT_EQ(log.lines_with(line).size(), 1U) << line << "\n" << log.text();
    }
    EXPECT_EQ(count_of(temp.store(), "SELECT COUNT(*) FROM async_jobs"), 0);
    EXPECT_FALSE(in_transaction(temp.store()));
}

}  // namespace
}  // namespace orvane::storage
