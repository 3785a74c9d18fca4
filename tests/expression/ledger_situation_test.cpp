#include <gtest/gtest.h>

#include "expression/ledger.h"
#include "expression/note_review.h"
#include "expression/situation.h"
#include "expression_fixture.h"
#include "reply/notes.h"
#include "storage/raw_connection.h"
#include "storage/store_meta.h"
#include "support/store_seed.h"

namespace orvane::expression {
namespace {

using Kind = ChannelBlock::Kind;
using test::kAfternoon;

class LedgerTest : public ::testing::Test {
protected:
    test::ScopedTz tz{"UTC"};
    util::ScopedNow clock{kAfternoon};
    test::TempStore temp;
    storage::Store& store = temp.store();
    const std::string pid = "xiaoman";

    void record(ExpressChannel channel, ExpressIntent intent = ExpressIntent::Chat) {
        ExpressionLedger ledger = load_expression_ledger(store, pid);
        record_expression(store, pid, ledger, channel, intent, util::now_secs());
    }

    std::int64_t baseline_rows() {
        return *store.with_connection([](storage::sql::Connection& c) {
            return storage::sql::query_int64(c, "SELECT COUNT(*) FROM expression_baseline");
        });
    }
};

TEST_F(LedgerTest, BudgetPricesAndTheDailyMutterCap) {
    for (int i = 0; i < 11; ++i) {
        record(ExpressChannel::Say);
    }
    EXPECT_FLOAT_EQ(load_expression_ledger(store, pid).budget_left, 4.5f);
    record(ExpressChannel::Message);
    record(ExpressChannel::Note);
    EXPECT_FLOAT_EQ(load_expression_ledger(store, pid).budget_left, 1.5f);
    record(ExpressChannel::Note);
    EXPECT_FLOAT_EQ(load_expression_ledger(store, pid).budget_left, 0.0f);  // never below 0
    for (int i = 0; i < 18; ++i) {
        record(ExpressChannel::Ambient);
    }
    EXPECT_FLOAT_EQ(load_expression_ledger(store, pid).budget_left, 0.0f);
    EXPECT_EQ(ambient_count_today(store, pid), 18u);
    EXPECT_EQ(baseline_rows(), 11 + 1 + 2 + 18);
    // The next day starts afresh.
    clock.set(kAfternoon + 86400);
    EXPECT_FLOAT_EQ(load_expression_ledger(store, pid).budget_left, 10.0f);
    EXPECT_EQ(ambient_count_today(store, pid), 0u);
}

TEST_F(LedgerTest, BackOffFollowsTheHeaviestUnansweredIntent) {
    record(ExpressChannel::Message, ExpressIntent::Chat);
    EXPECT_FALSE(load_expression_ledger(store, pid).backoff_until);  // a first unanswered message
    record(ExpressChannel::Message, ExpressIntent::Chat);
    ExpressionLedger ledger = load_expression_ledger(store, pid);
    EXPECT_EQ(ledger.unanswered_streak, 2);
    EXPECT_EQ(ledger.backoff_until, kAfternoon + 86400);
    EXPECT_EQ(ledger.backoff_mode, "chat");
    on_user_replied(store, pid, kAfternoon);
    ledger = load_expression_ledger(store, pid);
    EXPECT_EQ(ledger.unanswered_streak, 0);
    EXPECT_FALSE(ledger.backoff_until);
    EXPECT_TRUE(ledger.unanswered_intents.empty());
    for (ExpressIntent intent : {ExpressIntent::Chat, ExpressIntent::Share, ExpressIntent::Care}) {
        record(ExpressChannel::Message, intent);
    }
    ledger = load_expression_ledger(store, pid);
    EXPECT_EQ(ledger.backoff_until, kAfternoon + 14400);
    EXPECT_EQ(ledger.backoff_mode, "care");
    EXPECT_EQ(ledger.unanswered_intents.size(), 3u);
    for (int i = 0; i < 4; ++i) {
        record(ExpressChannel::Message, ExpressIntent::Chat);
    }
    EXPECT_EQ(load_expression_ledger(store, pid).unanswered_intents.size(), 5u);  // the oldest dropped
    // Exactly the oldest unanswered baseline row is paired with the answer.
    on_user_replied(store, pid, kAfternoon + 5);
    auto replied = store.with_connection([](storage::sql::Connection& c) {
        return storage::sql::query_int64(
            c, "SELECT COUNT(*) FROM expression_baseline WHERE replied_at IS NOT NULL");
    });
    EXPECT_EQ(*replied, 2);
}

TEST_F(LedgerTest, NotesPerIsoWeekAcrossNewYearAndFollowupsPerDay) {
    clock.set(1798718400);  // Thursday 2026-12-31, ISO week 2026-W53
    record(ExpressChannel::Note);
    clock.set(1798718400 + 2 * 86400);  // Saturday 2027-01-02, still 2026-W53
    EXPECT_EQ(reply::notes_this_week(store, pid), 1u);
    record(ExpressChannel::Note);
    EXPECT_EQ(reply::notes_this_week(store, pid), 2u);
    EXPECT_TRUE(store.meta().get_meta("expr_note_week_xiaoman_2026-W53"));
    clock.set(1798718400 + 4 * 86400);  // Monday 2027-01-04, 2027-W01
    EXPECT_EQ(reply::notes_this_week(store, pid), 0u);

    record_followup(store, pid, 100);
    record_followup(store, pid, 200);
    EXPECT_EQ(followups_today(store, pid), 2u);
    EXPECT_EQ(store.meta().get_meta(followup_lastconv_key(pid)), "200");
}

class SituationTest : public ::testing::Test {
protected:
    ExpressionSnapshot snapshot{"平静、放松", "normal", false, false, true, false};
    ExpressionLedger ledger;
    std::int64_t now = kAfternoon;

    ExpressSituation build(const std::vector<AgedEvent>& events = {}, std::uint32_t ambient = 0,
                           std::uint32_t notes = 0, SituationFlags flags = {}) {
        return build_situation(events, snapshot, ledger, now, ambient, notes, flags);
    }
    static const ChannelStatus& channel(const ExpressSituation& s, ExpressChannel c) {
        return s.channels[static_cast<std::size_t>(c)];
    }
};

TEST_F(SituationTest, ChannelBlocks) {
    ledger.budget_left = 0.75f;
    auto situation = build();
    EXPECT_TRUE(channel(situation, ExpressChannel::Say).available);
    EXPECT_EQ(channel(situation, ExpressChannel::Message).blocks,
              (std::vector<ChannelBlock>{{Kind::BudgetSpent}}));
    EXPECT_EQ(channel(situation, ExpressChannel::Note).blocks,
              (std::vector<ChannelBlock>{{Kind::BudgetSpent}}));
    EXPECT_EQ(channel(build({}, 18), ExpressChannel::Ambient).blocks,
              (std::vector<ChannelBlock>{{Kind::BudgetSpent}}));

    ledger.budget_left = 10;
    ledger.last_use[static_cast<std::size_t>(ExpressChannel::Message)] = now - 1800;
    ledger.last_use[static_cast<std::size_t>(ExpressChannel::Say)] = now - 5400;
    const std::vector<AgedEvent> late = {{ExpressionEvent{events::NightState{50, true, false}}, 0}};
    situation = build(late);
    EXPECT_EQ(channel(situation, ExpressChannel::Message).blocks,
              (std::vector<ChannelBlock>{{Kind::Cooldown, 900}}));
    EXPECT_EQ(channel(situation, ExpressChannel::Say).blocks,
              (std::vector<ChannelBlock>{{Kind::Cooldown, 1800}}));

    ledger = {};
    ledger.backoff_until = now + 100;
    ledger.backoff_mode = "care";
    ledger.unanswered_streak = 3;
    ledger.unanswered_intents = {ExpressIntent::Care};
    EXPECT_EQ(channel(build(), ExpressChannel::Message).blocks,
              (std::vector<ChannelBlock>{{Kind::CareUnanswered, 3}}));
    EXPECT_EQ(channel(build({}, 0, 2), ExpressChannel::Note).blocks,
              (std::vector<ChannelBlock>{{Kind::NoteQuotaSpent}}));
    snapshot.stance = "reject";
    snapshot.user_present = false;
    EXPECT_EQ(channel(build(), ExpressChannel::Say).blocks,
              (std::vector<ChannelBlock>{{Kind::UserAbsent}, {Kind::Angry}}));
}

TEST_F(SituationTest, ForcingOverridesEveryRedLine) {
    snapshot.blocked = true;
    ledger.budget_left = 0;
    const std::vector<AgedEvent> health = {
        {ExpressionEvent{events::ConcernSilence{"胃疼", "health", "", 90, true}}, 0}};
    auto situation = build(health);
    EXPECT_EQ(situation.force_channel, ExpressChannel::Message);
    EXPECT_TRUE(situation.concern_is_health);
    EXPECT_TRUE(channel(situation, ExpressChannel::Message).available);
    for (ExpressChannel other : {ExpressChannel::Ambient, ExpressChannel::Say, ExpressChannel::Note}) {
        EXPECT_EQ(channel(situation, other).blocks.back(), ChannelBlock{Kind::ForcedElsewhere});
    }
    EXPECT_TRUE(
        situation.directive.starts_with("【这一次开口的原因——沉默关怀】TA 之前说：胃疼\n到现在已经 90 分钟"));

    const std::vector<AgedEvent> mood = {
        {ExpressionEvent{events::ConcernSilence{"吵架了", "conflict", "", 30, false}}, 0}};
    EXPECT_EQ(build(mood).force_channel, ExpressChannel::Say);
    snapshot.away = true;
    EXPECT_EQ(build(mood).force_channel, ExpressChannel::Message);

    const std::vector<AgedEvent> startup = {{ExpressionEvent{events::Startup{}}, 0}};
    EXPECT_FALSE(build(startup).force_channel);  // away: no greeting in person
    snapshot.away = false;
    EXPECT_EQ(build(startup).force_channel, ExpressChannel::Say);
}

TEST_F(SituationTest, DirectiveParts) {
    SituationFlags flags;
    flags.anchor_phase = storage::AnchorPhase::ThisWeek;
    flags.working_late = true;
    auto situation = build({}, 0, 0, flags);
    EXPECT_TRUE(situation.directive.starts_with("【TA 的处境（场景锚点相位）】TA 的大节点就在这一周"));
    EXPECT_NE(situation.directive.find("【此刻的多在场少开口】TA 这会儿在专注干自己的正事——"),
              std::string::npos);
    ledger.unanswered_intents = {ExpressIntent::Care};
    situation = build({}, 0, 0, flags);
    EXPECT_TRUE(situation.directive.starts_with("【心里惦记的事】"));
    EXPECT_NE(situation.directive.find("别提\"你怎么不回我\"。\n\n【TA 的处境"), std::string::npos);
}

TEST(NearDuplicateTest, DiceOfCharacterPairs) {
    EXPECT_TRUE(is_near_duplicate({"今天下雨了"}, "今天下雨了呀！"));
    EXPECT_FALSE(is_near_duplicate({"好"}, "好"));  // one character: no pairs
    EXPECT_FALSE(is_near_duplicate({"晚上吃什么"}, "明天要早起"));
    // 2·1/(9+8): just under and just over the threshold.
    EXPECT_FALSE(is_near_duplicate({"甲乙丙丁戊己庚辛壬癸"}, "甲乙子丑寅卯辰巳午"));
    EXPECT_TRUE(is_near_duplicate({"甲乙丙丁戊"}, "甲乙子丑寅卯"));
}

TEST(NoteReviewTest, ActiveHoursLines) {
    const std::vector<std::pair<std::int32_t, std::int64_t>> day = {{9, 10}, {10, 4}, {14, 1}, {22, 8}};
    EXPECT_EQ(active_hours_line("2025-06-02", day), "6/2 一 9-10点、22点");
    std::vector<std::pair<std::int32_t, std::int64_t>> spread;
    for (int h = 0; h < 24; ++h) {
        spread.emplace_back(h, 4);
    }
    spread[0].second = 8;  // 100 in all: threshold 8
    EXPECT_EQ(active_hours_line("2025-06-03", spread), "6/3 二 0点");
    spread[0].second = 4;
    EXPECT_FALSE(active_hours_line("2025-06-03", spread));
    EXPECT_EQ(active_hours_line("x", std::vector<std::pair<std::int32_t, std::int64_t>>{{23, 5}}), "x 23点");
    const std::vector<std::pair<std::int32_t, std::int64_t>> runs = {
        {8, 1}, {9, 1}, {10, 1}, {13, 1}, {14, 1}};
    EXPECT_EQ(active_hours_line("2025-06-08", runs), "6/8 日 8-10点、13-14点");
}

TEST(NoteReviewTest, SectionsOfTheContext) {
    test::ScopedTz tz{"UTC"};
    util::ScopedNow clock{kAfternoon};
    test::TempStore temp;
    storage::Store& store = temp.store();
    const std::string pid = "xiaoman";
    EXPECT_EQ(note_review_context(store, pid, kAfternoon, 0, 0), "你们认识第 1 天，TA 累计发过 0 条消息");
    for (int i = 0; i < 9; ++i) {
        test::add_message(store, pid, "user", "一起去看海吧", kAfternoon - 1800 - i);
    }
    test::add_message(store, pid, "user", "好的", kAfternoon - 60);               // too short for the words
    test::add_message(store, pid, "assistant", "我也想去看海", kAfternoon - 50);  // hers: never
    test::add_message(store, pid, "user", std::string(100, 'a'), kAfternoon - 40, "note", "note");
    std::string text = note_review_context(store, pid, kAfternoon, 4, 10);
    EXPECT_TRUE(text.starts_with("你们认识第 5 天，TA 累计发过 10 条消息\n"));
    // Eleven of the user's messages (the note counts too): the active hours are there.
    EXPECT_NE(text.find("TA 这几天的活跃时段（按天）：\n- 6/10 三 14点\n"), std::string::npos) << text;
    EXPECT_NE(text.find("TA 最近说过的（原话）：\n- 06/10「一起去看海吧」\n"), std::string::npos);
    EXPECT_EQ(text.find("好的"), std::string::npos);
    EXPECT_EQ(text.find("我也想去看海"), std::string::npos);
    EXPECT_EQ(text.find("aaaa"), std::string::npos);
}

TEST(NoteReviewTest, NineMessagesGiveNoActiveHours) {
    test::ScopedTz tz{"UTC"};
    util::ScopedNow clock{kAfternoon};
    test::TempStore temp;
    for (int i = 0; i < 9; ++i) {
        test::add_message(temp.store(), "xiaoman", "user", std::string(70, 'b') + "好", kAfternoon - 100 - i);
    }
    std::string text = note_review_context(temp.store(), "xiaoman", kAfternoon, 0, 9);
    EXPECT_EQ(text.find("活跃时段"), std::string::npos);
    // Eight words only, each cut to 60 characters.
    EXPECT_NE(text.find("「" + std::string(60, 'b') + "…」"), std::string::npos);
    std::size_t lines = 0;
    for (std::size_t at = text.find("\n- "); at != std::string::npos; at = text.find("\n- ", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 8u);
}

}  // namespace
}  // namespace orvane::expression
