// The program's executor: each job type goes to its subsystem, or fails
// plainly while that subsystem is not in the program.
#include "app/job_executor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "reply/chat_round.h"
#include "reply/chat_round_material.h"
#include "reply/read_schedule.h"
#include "storage/jobs/jobs_thread.h"
#include "storage/jobs/producers.h"
#include "storage/records/day_plans.h"
#include "storage/store_jobs.h"
#include "storage/store_messages.h"
#include "storage/store_meta.h"
#include "storage/store_plans.h"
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
        EXPECT_TRUE(db.store().plans().upsert_schedule_day("p", "2026-03-05",
                                                           {storage::new_planned_intent(9, "画图")}));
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
    auto read = db.store().jobs().enqueue_job("read_reply", "p", now, "", "read:p");
    auto unknown = db.store().jobs().enqueue_job("chat_reply", "p", now, "", "");
    ASSERT_TRUE(read && unknown);
    thread.run_round(now);
    thread.wait_idle();
    auto done = db.store().jobs().get_job(*read);
    ASSERT_TRUE(done && *done);
    EXPECT_EQ((*done)->status, "done");
    EXPECT_EQ((*done)->last_error, "");
    for (std::int64_t later : {120, 120 + 240}) {
        thread.run_round(now + later);
        thread.wait_idle();
    }
    auto cancelled = db.store().jobs().get_job(*unknown);
    ASSERT_TRUE(cancelled && *cancelled);
    EXPECT_EQ((*cancelled)->status, "cancelled");
    EXPECT_EQ((*cancelled)->last_error, "未知异步任务类型: chat_reply");
    runtime->stop();
}

// The real round against the gateway, the read job and the jobs thread,
// driven a second at a time.
class QueuedReads {
protected:
    ~QueuedReads() { runtime->stop(); }

    // One round of the jobs thread at `t`, with the clock there, until its tasks end.
    void round_at(std::int64_t t) {
        now.set(t);
        thread.run_round(t);
        thread.wait_idle();
    }
    std::ptrdiff_t replies() {
        auto messages = h.store().messages().messages_since(h.persona.id, 0);
        EXPECT_TRUE(messages);
        return messages ? std::count_if(messages->begin(), messages->end(),
                                        [](const storage::StoredMessage& m) { return m.role == "assistant"; })
                        : 0;
    }
    void plan_today() {
        ASSERT_TRUE(h.store().plans().upsert_schedule_day(h.persona.id,
                                                          util::local_date_string(util::now_secs()),
                                                          {storage::new_planned_intent(9, "画图")}));
    }

    test::ScopedTz tz{"UTC"};
    util::ScopedNow now{1'773'151'200};  // 2026-03-10 14:00 UTC
    test::ToolHarness h;
    reply::ReadingLock reading_lock;
    const reply::ChatRoundServices round{.app = h.app(),
                                         .store = h.temp.shared(),
                                         .active_persona = [this] { return h.persona; },
                                         .reading_lock = reading_lock,
                                         .sleep = [](std::chrono::milliseconds) {},
                                         .registry = nullptr,
                                         .queries = nullptr};
    std::shared_ptr<util::AsyncRuntime> runtime = std::make_shared<util::AsyncRuntime>(2);
    storage::jobs::JobsThread thread{
        {h.temp.shared(), runtime, round_executor(), [this] { return h.persona.id; }, {}}};

private:
    std::shared_ptr<AppJobExecutor> round_executor() {
        JobHandlers handlers;
        handlers.chat_round = [this](std::string_view persona_id) {
            return reply::run_chat_reply(round, persona_id);
        };
        return std::make_shared<AppJobExecutor>(h.temp.shared(), std::move(handlers));
    }
};

// A refusing gateway is not asked again within the minute.
struct RefusalCase {
    const char* name;
    test::FakeReply reply;
    std::size_t requests_at_60s;  // /v1/chat requests once the minute is up
};

class RefusingGateway : public QueuedReads, public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusingGateway, IsNotAskedAgainWithinTheMinute) {
    const std::int64_t start = util::now_secs();
    plan_today();
    test::add_message(h.store(), h.persona.id, "user", "在干嘛", start - 5);
    h.fake.on("/v1/chat", GetParam().reply);

    storage::jobs::schedule_read_job(h.store(), h.persona.id, start);
    for (std::int64_t t = 0; t < 60; ++t) {
        round_at(start + t);
    }
    EXPECT_EQ(h.fake.requests_to("/v1/chat").size(), 1u);
    round_at(start + 60);
    EXPECT_EQ(h.fake.requests_to("/v1/chat").size(), GetParam().requests_at_60s);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusingGateway,
    ::testing::Values(RefusalCase{"DailyQuota",
                                  test::FakeReply::json({{"error", "quota"}, {"retry_after_day", true}}, 429),
                                  1},
                      RefusalCase{"ServiceUnavailable", test::FakeReply::json({{"error", "busy"}}, 503), 1},
                      RefusalCase{"EmptyAnswerBacksOffAMinute", test::FakeReply::json({{"content", ""}}), 2}),
    [](const auto& info) { return std::string(info.param.name); });

// A full disk takes the reply, its put-back in the queue and the read mark's
// roll-back with it: once writes work again, the same batch is answered in
// the next round, without a restart.
class FullDisk : public QueuedReads, public ::testing::Test {};

TEST_F(FullDisk, TheReplyIsAnsweredOnceWritesWorkAgain) {
    const std::int64_t start = util::now_secs();
    plan_today();
    const std::int64_t asked = test::add_message(h.store(), h.persona.id, "user", "晚饭吃什么", start - 5);
    h.fake.once("/v1/chat", test::FakeReply::json({{"content", "吃面吧"}}).when_asked([this] {
        h.temp.refuse_writes(true);
    }));
    h.fake.on("/v1/chat", test::FakeReply::json({{"content", "吃面吧"}}));
    storage::jobs::schedule_read_job(h.store(), h.persona.id, start);

    round_at(start);
    EXPECT_EQ(h.fake.requests_to("/v1/chat").size(), 1u);
    EXPECT_EQ(replies(), 0);
    EXPECT_EQ(reply::chat_read_watermark(h.store(), h.persona.id), asked) << "the roll-back was refused too";
    // Full for five minutes, past the queue's back-off.
    std::int64_t at = start;
    while (at < start + 300) {
        round_at(++at);
    }
    EXPECT_EQ(h.fake.requests_to("/v1/chat").size(), 1u);

    h.temp.refuse_writes(false);
    const std::int64_t space_back = at;
    while (replies() == 0 && at < space_back + 120) {
        round_at(++at);
    }
    EXPECT_LE(at - space_back, 60);
    EXPECT_EQ(replies(), 1);
    EXPECT_EQ(reply::chat_read_watermark(h.store(), h.persona.id), asked);
    EXPECT_FALSE(h.store().meta().get_meta(reply::pending_reply_key(h.persona.id)));
}

// No gateway at the address when the user writes, and nothing else asking
// it: one that starts there 200 s later has her answer stored within the minute.
class LateGateway : public QueuedReads, public ::testing::Test {};

TEST_F(LateGateway, AMessageIsAnsweredWithinAMinuteOfTheGatewaysStart) {
    const std::int64_t start = util::now_secs();
    plan_today();
    test::add_message(h.store(), h.persona.id, "user", "在吗", start);
    const int port = test::closed_loopback_port();
    test::ScopedGatewayUrl nobody("http://127.0.0.1:" + std::to_string(port));
    storage::jobs::schedule_read_job(h.store(), h.persona.id, start);
    std::int64_t at = start;
    while (at < start + 200) {
        round_at(at++);
    }
    EXPECT_EQ(replies(), 0);

    test::FakeGateway gateway(port);
    gateway.on("/v1/chat", test::FakeReply::json({{"content", "在呢"}}));
    const std::int64_t started = at;
    while (replies() == 0 && at < started + 600) {
        round_at(at++);
    }
    EXPECT_EQ(replies(), 1);
    EXPECT_LE(at - started, 60) << "answered " << at - started << " s after the gateway started";
}

}  // namespace
}  // namespace orvane::app
