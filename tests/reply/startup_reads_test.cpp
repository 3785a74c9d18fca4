#include <gtest/gtest.h>

#include "reply/startup_reads.h"
#include "storage/jobs/producers.h"
#include "storage/store_jobs.h"
#include "storage/store_meta.h"
#include "support/captured_log.h"
#include "support/store_seed.h"
#include "support/temp_store.h"
#include "util/clock.h"
#include "util/random.h"
#include "util/textutil.h"

namespace orvane::reply {
namespace {

constexpr std::int64_t kNow = 1'780'000'000;

class StartupReads : public ::testing::Test {
protected:
    storage::Store& store() { return temp_.store(); }
    std::int64_t note(std::string_view role = "user", std::string_view kind = "note") {
        return test::add_message(store(), "p", role, "记得喝水", kNow - 7200, kind, "note");
    }
    std::int64_t chat() { return test::add_message(store(), "p", "user", "在吗", kNow - 600); }

    util::ScopedNow now_{kNow};
    test::TempStore temp_;
    test::CapturedLog log_;
};

TEST_F(StartupReads, UnreadChatIsReadAtOnceAndNotesAreLeftAlone) {
    chat();
    chat();
    note("assistant", "note");  // her own note
    note("user", "notereply");
    schedule_startup_reads(store(), "p");
    auto jobs = test::pending_jobs(store());
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].job_type, "read_reply");
    EXPECT_EQ(jobs[0].trigger_at, kNow);
    EXPECT_EQ(log_.lines_with("[startup] 启动即读手机 p：2 条未读，立即排队回复").size(), 1u) << log_.text();
    EXPECT_EQ(log_.lines_with("纸条").size(), 0u) << log_.text();
}

TEST_F(StartupReads, AReadPendingLaterIsBroughtForward) {
    chat();
    storage::jobs::schedule_read_job(store(), "p", kNow + 300);
    schedule_startup_reads(store(), "p");
    EXPECT_EQ(store().jobs().pending_job_trigger_at("read:p"), kNow);
}

TEST_F(StartupReads, AnUnreadNoteGetsANoteReadOneToThreeHoursOut) {
    note();
    for (double u : {0.0, 0.999999}) {
        test::clear_jobs(store());
        util::ScopedRandom random([u] { return u; });
        schedule_startup_reads(store(), "p");
        auto jobs = test::pending_jobs(store());
        ASSERT_EQ(jobs.size(), 1u);
        EXPECT_EQ(jobs[0].job_type, "note_read");
        EXPECT_EQ(jobs[0].dedup_key, "note_read:p");
        EXPECT_EQ(jobs[0].trigger_at, kNow + (u == 0.0 ? 3600 : 10799));
    }
    EXPECT_EQ(log_.lines_with("[startup] 补排纸条 p：1 张未读，按原节奏 3600s 后看").size(), 1u)
        << log_.text();
    EXPECT_EQ(log_.lines_with("[startup] 补排纸条 p：1 张未读，按原节奏 10799s 后看").size(), 1u)
        << log_.text();
}

TEST_F(StartupReads, APendingNoteReadKeepsItsRhythm) {
    note();
    storage::jobs::schedule_note_read_job(store(), "p", 1200);
    schedule_startup_reads(store(), "p");
    EXPECT_EQ(store().jobs().pending_job_trigger_at("note_read:p"), kNow + 1200);
    EXPECT_EQ(test::pending_jobs(store()).size(), 1u);
    EXPECT_EQ(log_.lines_with(fmt::format("[startup] 纸条保留原节奏 p：1 张未读，1200s 后处理（due={}）",
                                          kNow + 1200))
                  .size(),
              1u)
        << log_.text();
}

TEST_F(StartupReads, ANoteReadDueWhileClosedIsLeftForTheJobsThread) {
    note();
    note();
    now_.set(kNow - 5000);
    storage::jobs::schedule_note_read_job(store(), "p", 60);
    now_.set(kNow);
    schedule_startup_reads(store(), "p");
    auto jobs = test::pending_jobs(store());
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].trigger_at, kNow - 4940);
    EXPECT_EQ(log_.lines_with("[startup] 纸条已到原计划时间 p：2 张未读，启动后直接处理").size(), 1u)
        << log_.text();
}

TEST_F(StartupReads, NotesAtOrBelowTheWatermarkAreRead) {
    const std::int64_t first = note();
    const std::int64_t second = note();
    ASSERT_TRUE(store().meta().set_meta("note_read_p", std::to_string(first)));
    EXPECT_EQ(count_unread_user_notes(store(), "p"), 1u);
    ASSERT_TRUE(store().meta().set_meta("note_read_p", std::to_string(second)));
    schedule_startup_reads(store(), "p");
    EXPECT_TRUE(test::pending_jobs(store()).empty());
    EXPECT_EQ(log_.lines_with("[startup]").size(), 0u) << log_.text();
}

}  // namespace
}  // namespace orvane::reply
