// The read job around the chat reply round: the plan gate before it, and the
// next read that each way of ending calls for.
#include "reply/read_job.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "character/block_state.h"
#include "storage/jobs/producers.h"
#include "storage/records/day_plans.h"
#include "storage/store_jobs.h"
#include "storage/store_meta.h"
#include "storage/store_plans.h"
#include "support/captured_log.h"
#include "support/scoped_tz.h"
#include "support/store_seed.h"
#include "support/temp_store.h"
#include "util/clock.h"
#include "util/local_dates.h"
#include "util/random.h"

namespace orvane::reply {
namespace {

class ReadJob : public ::testing::Test {
protected:
    // Thursday 5 March 2026, 10:00 in Shanghai, with today's plan made.
    ReadJob() : tz_("Asia/Shanghai"), now_(test::utc(2026, 3, 5, 2)) {
        EXPECT_TRUE(
            store().plans().upsert_schedule_day("p", "2026-03-05", {storage::new_planned_intent(9, "画图")}));
    }

    storage::Store& store() { return temp_.store(); }
    std::int64_t now() const { return util::now_secs(); }
    void unread_message() { test::add_message(store(), "p", "user", "在吗", now()); }
    // The due time of the persona's pending read, relative to now.
    std::optional<std::int64_t> next_read_in() {
        auto at = store().jobs().pending_job_trigger_at("read:p");
        return at ? std::optional<std::int64_t>(*at - now()) : std::nullopt;
    }

    // Each run ends as the next of `ends` (the round reads nothing itself).
    ReadReplyJob job_ending(std::vector<ChatRoundEnd> ends) {
        return ReadReplyJob([this, ends = std::move(ends)](std::string_view persona_id) mutable {
            EXPECT_EQ(persona_id, "p");
            ChatRoundOutcome outcome;
            outcome.end = ends.at(rounds++);
            if (outcome.end == ChatRoundEnd::GatewayFailed) {
                outcome.failure = "读手机网关失败(round 0)：网络开小差了";
            }
            return outcome;
        });
    }

    test::ScopedTz tz_;
    util::ScopedNow now_;
    test::TempStore temp_;
    std::size_t rounds = 0;
};

TEST_F(ReadJob, WithoutTodaysPlanTheReadWaitsAMinuteAndNoRoundRuns) {
    ASSERT_TRUE(store().plans().delete_schedule_day("p", "2026-03-05"));
    auto job = job_ending({ChatRoundEnd::Delivered});
    for (int n = 1; n <= 6; ++n) {
        test::clear_jobs(store());
        EXPECT_TRUE(job.run(store(), "p"));
        EXPECT_EQ(next_read_in(), 60) << n;
    }
    EXPECT_EQ(rounds, 0u);
    test::clear_jobs(store());
    EXPECT_TRUE(job.run(store(), "p"));  // the seventh goes ahead
    EXPECT_EQ(rounds, 1u);
}

struct EndCase {
    const char* name;
    ChatRoundEnd end;
    bool unread_left;
    bool blocked;
    bool job_fails;
    std::optional<std::int64_t> next_read;  // seconds from now; -1: 1 or 2 s
};

class ReadJobEnds : public ReadJob, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ReadJobEnds, QueueTheReadTheEndCallsFor) {
    const EndCase& c = GetParam();
    if (c.unread_left) {
        unread_message();
    }
    if (c.blocked) {
        ASSERT_TRUE(store().meta().set_meta(character::block_meta_key("p"),
                                            character::block_state_json({true, "烦", now()})));
    }
    test::CapturedLog log;
    util::ScopedRandom random([] { return 0.99; });
    auto job = job_ending({c.end});
    auto result = job.run(store(), "p");
    EXPECT_EQ(!result, c.job_fails);
    if (c.job_fails) {
        EXPECT_EQ(result.error(), "读手机网关失败(round 0)：网络开小差了");
    }
    if (c.next_read == -1) {
        EXPECT_EQ(next_read_in(), 2);
        EXPECT_EQ(log.lines_with("[read] p 本轮落地时仍有未读，2s 后接着读").size(), 1u) << log.text();
    } else {
        EXPECT_EQ(next_read_in(), c.next_read) << log.text();
    }
}

constexpr std::int64_t kToMidnight = 14 * 3600;  // 10:00 to the next local midnight

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadJobEnds,
    ::testing::Values(
        EndCase{"DeliveredWithNewMessages", ChatRoundEnd::Delivered, true, false, false, -1},
        EndCase{"DeliveredAndAllRead", ChatRoundEnd::Delivered, false, false, false, std::nullopt},
        EndCase{"DeliveredWhileBlocked", ChatRoundEnd::Delivered, true, true, false, std::nullopt},
        EndCase{"NothingUnreadThenAMessage", ChatRoundEnd::NothingUnread, true, false, false, -1},
        EndCase{"UnresolvedQueuesNothing", ChatRoundEnd::Unresolved, true, false, false, std::nullopt},
        EndCase{"YieldLeavesTheRoundsOwnRead", ChatRoundEnd::ReadLockYield, true, false, false, std::nullopt},
        EndCase{"EmptyRoundBacksOff", ChatRoundEnd::NothingProduced, true, false, false, 60},
        EndCase{"FallbackBacksOff", ChatRoundEnd::FallbackReplied, true, false, false, 60},
        EndCase{"QuotaWaitsForTheNextDay", ChatRoundEnd::QuotaSpent, true, false, false, kToMidnight},
        EndCase{"NoAnswerKeepsTheReadDue", ChatRoundEnd::GatewayUnreachable, true, false, false, 60},
        EndCase{"GatewayFailureFailsTheJob", ChatRoundEnd::GatewayFailed, true, false, true, std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST_F(ReadJob, EmptyRoundsDoubleTheWaitUpToAnHourAndADeliveredReplyResetsIt) {
    unread_message();
    std::vector<ChatRoundEnd> ends(8, ChatRoundEnd::NothingProduced);
    ends.push_back(ChatRoundEnd::Delivered);
    ends.push_back(ChatRoundEnd::NothingProduced);
    auto job = job_ending(ends);
    std::vector<std::int64_t> waits;
    for (std::size_t i = 0; i < ends.size(); ++i) {
        test::clear_jobs(store());
        ASSERT_TRUE(job.run(store(), "p"));
        waits.push_back(next_read_in().value_or(0));
    }
    EXPECT_EQ(waits, (std::vector<std::int64_t>{60, 120, 240, 480, 960, 1920, 3600, 3600, waits[8], 60}));
    EXPECT_TRUE(waits[8] == 1 || waits[8] == 2) << waits[8];
    // Each persona keeps its own wait.
    EXPECT_EQ(job.empty_round_backoff("q"), 60);
}

TEST_F(ReadJob, AnEarlierPendingReadKeepsItsTime) {
    unread_message();
    storage::jobs::schedule_read_job(store(), "p", now() + 30);
    auto job = job_ending({ChatRoundEnd::QuotaSpent});
    ASSERT_TRUE(job.run(store(), "p"));
    EXPECT_EQ(next_read_in(), 30);
}

}  // namespace
}  // namespace orvane::reply
