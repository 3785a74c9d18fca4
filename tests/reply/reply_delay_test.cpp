#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "character/emotion.h"
#include "reply/reply_delay.h"
#include "storage/records/day_plans.h"
#include "storage/store_plans.h"
#include "storage/store_trips.h"
#include "support/captured_log.h"
#include "support/scoped_tz.h"
#include "support/temp_store.h"
#include "util/clock.h"
#include "util/random.h"
#include "util/textutil.h"

namespace orvane::reply {
namespace {

TEST(DistressLevel, CrisisOverDistressOverNothing) {
    const std::vector<std::pair<std::string, int>> cases = {
        {"我真的不想活了", 2},
        {"连续失眠好几天，有时候觉得一了百了", 2},
        {"  最近连续失眠  ", 1},
        {"吃不下饭，一直很低落", 1},
        {"今天有点累，想早点睡", 0},
        {"", 0},
        {" \n", 0},
    };
    for (const auto& [text, grade] : cases) {
        EXPECT_EQ(distress_level(text), grade) << text;
    }
}

class MoodDelayTest : public ::testing::Test {
protected:
    MoodDelayTest() : tz_("Asia/Shanghai"), now_(test::utc(2026, 3, 5, 2)) {}

    void feel(float valence, float willingness) {
        character::EmotionalState state = character::default_emotional_state(util::now_secs());
        state.valence = valence;
        state.willingness = willingness;
        character::save_emotion_state(state, temp_.store(), "p");
    }
    MoodDelay delay_with(double u) {
        util::ScopedRandom random([u] { return u; });
        return reply_delay_from_mood(companions_, temp_.store(), "p");
    }
    void shows(character::Mood mood, float own_valence) {
        std::lock_guard lock(companions_.mutex);
        auto& state = companions_.state_for("p");
        state.mood = mood;
        state.emotion.valence = own_valence;
    }

    test::ScopedTz tz_;
    util::ScopedNow now_;
    test::TempStore temp_;
    character::CompanionStates companions_;
};

TEST_F(MoodDelayTest, HerEmotionalStateChoosesTheRowBeforeHerShownMood) {
    struct Case {
        float valence;
        float willingness;
        character::Mood shown;
        std::int64_t lo;
        std::int64_t hi;
        std::string reason;
    };
    using character::Mood;
    const std::vector<Case> cases = {
        {-23, 75, Mood::Happy, 30, 90, "不太想理你，故意拖"},  // sad
        {-3, 75, Mood::Happy, 30, 90, "不太想理你，故意拖"},   // angry
        {8, 10, Mood::Sad, 1, 6, "随手回"},                    // happy
        {0, 29, Mood::Happy, 30, 90, "不太想理你，故意拖"},    // angry by willingness
        {0, 75, Mood::Thinking, 5, 25, "想一下再回"},
        {0, 75, Mood::Sleepy, 1, 15, "随手回"},
        {0, 75, Mood::Lonely, 1, 15, "随手回"},
        {0, 75, Mood::Bored, 1, 6, "随手回"},
        {0, 75, Mood::Idle, 1, 6, "随手回"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "valence " << c.valence << " willingness " << c.willingness);
        feel(c.valence, c.willingness);
        shows(c.shown, 0);
        EXPECT_EQ(delay_with(0.0), (MoodDelay{c.lo, c.reason}));
        EXPECT_EQ(delay_with(0.999999), (MoodDelay{c.hi, c.reason}));
    }
}

TEST_F(MoodDelayTest, WithAFriendSheAnswersInPassingEvenWhenAngry) {
    feel(-50, 10);
    storage::Intent out_with_friend = storage::new_planned_intent(9, "和小雨喝咖啡");
    out_with_friend.status = "with_friend";
    ASSERT_TRUE(temp_.store().plans().upsert_schedule_day("p", "2026-03-05", {out_with_friend}));
    EXPECT_EQ(delay_with(0.0), (MoodDelay{1, "在陪你，随手回"}));
    EXPECT_EQ(delay_with(0.999999), (MoodDelay{15, "在陪你，随手回"}));
}

TEST_F(MoodDelayTest, APersonaWithoutLiveStateGetsOne) {
    feel(0, 75);
    EXPECT_EQ(delay_with(0.0).reason, "随手回");
    std::lock_guard lock(companions_.mutex);
    EXPECT_EQ(companions_.by_persona.count("p"), 1u);
}

TEST_F(MoodDelayTest, CommentRepliesWaitLongerOnATrip) {
    const std::int64_t t = util::now_secs();
    auto with = [&](double u) {
        util::ScopedRandom random([u] { return u; });
        return reply_delay_secs(temp_.store(), "p", t);
    };
    EXPECT_EQ(with(0.0), 15);
    EXPECT_EQ(with(0.999999), 45);
    ASSERT_TRUE(temp_.store().trips().add_trip("p", "大理", "", t - 60, t + 3600, "active"));
    EXPECT_EQ(with(0.0), 120);
    EXPECT_EQ(with(0.999999), 240);
    // The trip covers [start, end): at its end she is back.
    util::ScopedRandom random([] { return 0.0; });
    EXPECT_EQ(reply_delay_secs(temp_.store(), "p", t + 3600), 15);
}

TEST_F(MoodDelayTest, ACrisisInTheBatchSkipsTheWaitAndShortWaitsAreNotKept) {
    test::CapturedLog log;
    feel(-50, 10);  // sad: she would drag it out
    const std::vector<std::string> crisis = {"今天好累", "连续失眠", "我不想活了", "连续失眠"};
    util::ScopedRandom random([] { return 0.999999; });
    EXPECT_EQ(batch_reply_wait(companions_, temp_.store(), "p", crisis),
              (BatchWait{2, 0, "危机消息，放下一切立刻回"}));
    EXPECT_EQ(log.lines_with("[read] p 本批消息命中心理分级 2（规则层关键词，不走 LLM）").size(), 1u)
        << log.text();

    const std::vector<std::string> distress = {"连续失眠"};
    EXPECT_EQ(batch_reply_wait(companions_, temp_.store(), "p", distress),
              (BatchWait{1, 90, "不太想理你，故意拖"}));
    EXPECT_EQ(log.lines_with("[read] p 不太想理你，故意拖，90s 后回").size(), 1u) << log.text();

    feel(30, 75);  // happy: 1 to 6 s
    const std::vector<std::string> plain = {"晚安"};
    EXPECT_EQ(batch_reply_wait(companions_, temp_.store(), "p", plain), (BatchWait{0, 6, "随手回"}));
    util::ScopedRandom quick([] { return 0.5; });  // 1 + floor(0.5 * 6) = 4
    EXPECT_EQ(batch_reply_wait(companions_, temp_.store(), "p", plain).wait_secs, 4);
    util::ScopedRandom quicker([] { return 0.4; });  // 3
    EXPECT_EQ(batch_reply_wait(companions_, temp_.store(), "p", plain), (BatchWait{0, 0, "随手回"}));
    EXPECT_EQ(log.lines_with("随手回，3s 后回").size(), 0u) << log.text();
    EXPECT_EQ(log.lines_with("本批消息命中心理分级").size(), 2u) << log.text();
}

}  // namespace
}  // namespace orvane::reply
