// The program's executor: each job type goes to its subsystem, or fails
// plainly while that subsystem is not in the program.
#include "app/job_executor.h"

#include <gtest/gtest.h>

#include <string>

#include "reply/chat_round.h"
#include "storage/jobs/jobs_thread.h"
#include "storage/jobs/producers.h"
#include "support/scoped_tz.h"
#include "support/store_seed.h"
#include "support/temp_store.h"
#include "support/tool_harness.h"
#include "util/async_runtime.h"
#include "util/clock.h"

namespace orvane::app {
namespace {

class Executor : public ::testing::Test {
protected:
    Executor() : tz_("Asia/Shanghai"), now_(test::utc(2026, 3, 5, 2)) {
        EXPECT_TRUE(
            db.store().upsert_schedule_day("p", "2026-03-05", {storage::new_planned_intent(9, "画图")}));
    }

    std::shared_ptr<AppJobExecutor> executor(reply::ChatRoundEnd end) {
        JobHandlers handlers;
        handlers.chat_round = [this, end](std::string_view) {
            ++rounds;
            reply::ChatRoundOutcome outcome;
            outcome.end = end;
            if (end == reply::ChatRoundEnd::ReadLockYield) {
                outcome.failure = std::string(reply::kReadLockYield);
            }
            return outcome;
        };
        return std::make_shared<AppJobExecutor>(db.shared(), std::move(handlers));
    }
    static storage::AsyncJob job(std::string type) {
        storage::AsyncJob made;
        made.job_type = std::move(type);
        made.persona_id = "p";
        return made;
    }

    test::ScopedTz tz_;
    util::ScopedNow now_;
    test::TempStore db;
    int rounds = 0;
};

TEST_F(Executor, DispatchesByTheExactTypeName) {
    auto run = executor(reply::ChatRoundEnd::Delivered);
    EXPECT_TRUE(run->run(job("read_reply")));
    EXPECT_EQ(rounds, 1);
    const std::vector<std::pair<std::string, std::string>> failures = {
        {"note_read", "not built yet: the note reply round"},
        {"moment_post", "not built yet: the moments job moment_post"},
        {"moment_history", "not built yet: the moments job moment_history"},
        {"moment_reaction", "not built yet: the moments job moment_reaction"},
        {"moment_generate", "not built yet: the moments job moment_generate"},
        {"chat_reply", "未知异步任务类型: chat_reply"},
        {"read_lock_yield", "未知异步任务类型: read_lock_yield"},
        {"Read_reply", "未知异步任务类型: Read_reply"},
        {"", "未知异步任务类型: "},
    };
    for (const auto& [type, text] : failures) {
        auto result = run->run(job(type));
        ASSERT_FALSE(result) << type;
        EXPECT_EQ(result.error(), text);
    }
    EXPECT_EQ(rounds, 1);
}

TEST_F(Executor, AnInstalledNoteReadRunsInPlaceOfTheSeam) {
    JobHandlers handlers;
    handlers.chat_round = [](std::string_view) { return reply::ChatRoundOutcome{}; };
    int notes = 0;
    handlers.note_read = [&notes](const storage::AsyncJob& j) -> util::Result<void, std::string> {
        EXPECT_EQ(j.persona_id, "p");
        ++notes;
        return {};
    };
    AppJobExecutor run(db.shared(), std::move(handlers));
    EXPECT_TRUE(run.run(job("note_read")));
    EXPECT_EQ(notes, 1);
}

TEST_F(Executor, InstalledMomentHandlersRunTheirOwnTypesAndTheCommentGroups) {
    JobHandlers handlers;
    handlers.chat_round = [](std::string_view) { return reply::ChatRoundOutcome{}; };
    std::vector<std::string> ran;
    handlers.moments["moment_reaction"] =
        [&ran](const storage::AsyncJob& j) -> util::Result<void, std::string> {
        ran.push_back(j.job_type);
        return std::unexpected(std::string("反应角色不存在: p"));
    };
    std::size_t replies = 0;
    handlers.comment_replies = [&replies](std::string_view persona_id,
                                          const std::vector<storage::jobs::CommentReplyPayload>& group) {
        EXPECT_EQ(persona_id, "p");
        replies += group.size();
    };
    AppJobExecutor run(db.shared(), std::move(handlers));
    EXPECT_EQ(run.run(job("moment_reaction")).error(), "反应角色不存在: p");
    EXPECT_EQ(run.run(job("moment_post")).error(), "not built yet: the moments job moment_post");
    EXPECT_EQ(ran, std::vector<std::string>{"moment_reaction"});
    run.reply_to_comments("p", {storage::jobs::CommentReplyPayload{1, "", "user", "hi"}});
    EXPECT_EQ(replies, 1u);
}

// Through the jobs thread: a yield ends the row "done" with no error and
// keeps the read the round queued; an unknown type is cancelled at its
// third claim.
TEST_F(Executor, TheQueueRecordsWhatTheExecutorAnswers) {
    auto runtime = std::make_shared<util::AsyncRuntime>(2);
    storage::jobs::JobsThread thread({db.shared(),
                                      runtime,
                                      executor(reply::ChatRoundEnd::ReadLockYield),
                                      [] { return std::string("p"); },
                                      {}});
    const std::int64_t now = util::now_secs();
    auto read = db.store().enqueue_job("read_reply", "p", now, "", "read:p");
    auto unknown = db.store().enqueue_job("chat_reply", "p", now, "", "");
    ASSERT_TRUE(read && unknown);
    thread.run_round(now);
    thread.wait_idle();
    auto done = db.store().get_job(*read);
    ASSERT_TRUE(done && *done);
    EXPECT_EQ((*done)->status, "done");
    EXPECT_EQ((*done)->last_error, "");
    for (std::int64_t later : {120, 120 + 240}) {
        thread.run_round(now + later);
        thread.wait_idle();
    }
    auto cancelled = db.store().get_job(*unknown);
    ASSERT_TRUE(cancelled && *cancelled);
    EXPECT_EQ((*cancelled)->status, "cancelled");
    EXPECT_EQ((*cancelled)->last_error, "未知异步任务类型: chat_reply");
    runtime->stop();
}

// The real round against the gateway, the read job and the jobs thread, a
// second at a time: a refusing gateway is not asked again within the minute.
struct RefusalCase {
    const char* name;
    test::FakeReply reply;
    std::size_t requests_at_60s;  // /v1/chat requests once the minute is up
};

class RefusingGateway : public ::testing::TestWithParam<RefusalCase> {
protected:
    test::ScopedTz tz{"UTC"};
    util::ScopedNow now{1'773'151'200};  // 2026-03-10 14:00 UTC
    test::ToolHarness h;
    reply::ReadingLock reading_lock;
};

TEST_P(RefusingGateway, IsNotAskedAgainWithinTheMinute) {
    const std::int64_t start = util::now_secs();
    ASSERT_TRUE(h.store().upsert_schedule_day(h.persona.id, util::local_date_string(start),
                                              {storage::new_planned_intent(9, "画图")}));
    test::add_message(h.store(), h.persona.id, "user", "在干嘛", start - 5);
    h.fake.on("/v1/chat", GetParam().reply);

    const reply::ChatRoundServices round{.app = h.app(),
                                         .store = h.temp.shared(),
                                         .active_persona = [this] { return h.persona; },
                                         .reading_lock = reading_lock,
                                         .sleep = [](std::chrono::milliseconds) {},
                                         .registry = nullptr,
                                         .queries = nullptr};
    JobHandlers handlers;
    handlers.chat_round = [&round](std::string_view persona_id) {
        return reply::run_chat_reply(round, persona_id);
    };
    auto runtime = std::make_shared<util::AsyncRuntime>(2);
    storage::jobs::JobsThread thread({h.temp.shared(),
                                      runtime,
                                      std::make_shared<AppJobExecutor>(h.temp.shared(), std::move(handlers)),
                                      [this] { return h.persona.id; },
                                      {}});
    storage::jobs::schedule_read_job(h.store(), h.persona.id, start);
    for (std::int64_t t = 0; t < 60; ++t) {
        thread.run_round(start + t);
        thread.wait_idle();
    }
    EXPECT_EQ(h.fake.requests_to("/v1/chat").size(), 1u);
    thread.run_round(start + 60);
    thread.wait_idle();
    EXPECT_EQ(h.fake.requests_to("/v1/chat").size(), GetParam().requests_at_60s);
    runtime->stop();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusingGateway,
    ::testing::Values(RefusalCase{"DailyQuota",
                                  test::FakeReply::json({{"error", "quota"}, {"retry_after_day", true}}, 429),
                                  1},
                      RefusalCase{"ServiceUnavailable", test::FakeReply::json({{"error", "busy"}}, 503), 1},
                      RefusalCase{"EmptyAnswerBacksOffAMinute", test::FakeReply::json({{"content", ""}}), 2}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvane::app
