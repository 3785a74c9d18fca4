#include "character/mind/thoughts.h"

#include "body_fixture.h"
#include "character/emotion.h"
#include "character/mind/drive.h"
#include "storage/store_messages.h"
#include "storage/store_meta.h"
#include "util/random.h"

namespace orvane::character {
namespace {

using testing::CharacterStoreTest;
using testing::kDay;
using testing::kHour;
using testing::utc;

const char* kWorkingLate =
    "夜很深了，TA "
    "还在忙正事，你也还在赶自己的稿子——同一张桌各自燃烧。你此刻的在场感就是陪伴：做自己的事、冒自己的泡，"
    "不打扰 TA 的节奏。";
const char* kPlayingLate =
    "夜很深了 TA "
    "还没睡（在玩）。你今晚最多想一句「还没睡呀」这个量级的轻关心——说出口是室友路过随口一句的语气，"
    "不是管教，更不催第二遍；说完就继续做自己的事。";

class ThoughtsTest : public CharacterStoreTest {
protected:
    const std::int64_t now_ = utc(2026, 3, 10, 14);

    ThoughtsTest() { drive_levels(0, 0); }
    ~ThoughtsTest() override {
        drive_levels(0, 0);
        set_drive_system_switch(false);
    }

    // Puts the process-wide connection and fun levels at passes / 120.
    static void drive_levels(int connection_passes, int fun_passes) {
        (void)default_drive_tunings();
        set_drive_system_switch(true);
        relieve_drive(DriveId::Connection, 10);
        relieve_drive(DriveId::Fun, 10);
        DriveTunings tunings;
        tunings.social.gain = 0;
        tunings.fun.gain = 0;
        tunings.connection.gain = 1;
        for (int i = 0; i < connection_passes; ++i) {
            (void)step_drives(tunings, 0, false, 0);
        }
        tunings.connection.gain = 0;
        tunings.fun.gain = 1;
        for (int i = 0; i < fun_passes; ++i) {
            (void)step_drives(tunings, 0, false, 0);
        }
        tunings.fun.gain = 0;
        (void)step_drives(tunings, 0, false, 0);
    }

    void user_silent_for(std::int64_t secs) {
        auto session = store().messages().current_session_id("p");
        ASSERT_TRUE(session.has_value());
        ASSERT_TRUE(store().messages().insert_message(*session, "user", "晚安", "", "wechat", "text", "",
                                                      now_ - secs));
    }

    void add_profile(const std::string& content, double strength, std::int64_t at, int tier = 1,
                     const std::string& category = "兴趣爱好", std::optional<double> valence = std::nullopt,
                     const std::string& owner = "user") {
        store().with_connection([&](storage::sql::Connection& c) {
            ASSERT_TRUE(
                storage::sql::execute(c,
                                      "INSERT INTO user_profile (persona_id, owner, category, content, "
                                      "strength, mentions, tier, created_at, last_reinforced, valence) "
                                      "VALUES ('p', ?1, ?2, ?3, ?4, 1, ?5, ?6, ?6, ?7)",
                                      owner, category, content, strength, tier, at, valence)
                    .has_value());
        });
    }

    void add_finished_work(const std::string& name, std::int64_t updated_at) {
        store().with_connection([&](storage::sql::Connection& c) {
            ASSERT_TRUE(
                storage::sql::execute(c,
                                      "INSERT INTO works (persona_id, name, status, created_at, updated_at) "
                                      "VALUES ('p', ?1, 'done', 0, ?2)",
                                      name, updated_at)
                    .has_value());
        });
    }

    std::vector<std::string> thoughts(std::optional<int> phase = std::nullopt, bool working = false,
                                      bool playing = false) {
        return generate_thoughts(store(), "p", now_, phase, working, playing);
    }
};

TEST_F(ThoughtsTest, NothingOnHerMind) {
    EXPECT_TRUE(thoughts().empty());
}

TEST_F(ThoughtsTest, AbsenceAndHowSheFeelsAboutIt) {
    user_silent_for(3 * kHour + 24 * 60);
    drive_levels(100, 0);
    EXPECT_EQ(thoughts(), std::vector<std::string>{"TA 已经 3 个小时没来找你了，有点想 TA。"});
    drive_levels(72, 72);
    EXPECT_EQ(thoughts(), (std::vector<std::string>{"TA 已经 3 个小时没来找你了，有点惦记 TA 在干嘛。",
                                                    "这会儿有点闲，想找人说说话。"}));
    drive_levels(36, 24);
    EXPECT_TRUE(thoughts().empty());  // under four hours, no feeling
}

TEST_F(ThoughtsTest, LongSilenceWithoutFeelings) {
    user_silent_for(5 * kHour);
    drive_levels(36, 24);
    EXPECT_EQ(thoughts(), std::vector<std::string>{"TA 已经 5 个小时没来找你了。"});
    EXPECT_EQ(thoughts(std::nullopt, true), std::vector<std::string>{kWorkingLate});
}

TEST_F(ThoughtsTest, AtMostFiveInSourceOrder) {
    user_silent_for(5 * kHour);
    drive_levels(100, 0);
    add_finished_work("雪夜", now_ - kHour);
    add_profile("喜欢猫", 0.5, now_ - 2 * kHour);
    add_profile("在学吉他", 0.5, now_ - kHour);
    add_profile("   ", 0.9, now_ - kHour);
    add_profile("怕冷", 0.8, now_ - kHour);
    EXPECT_EQ(thoughts(std::nullopt, true, true),
              (std::vector<std::string>{kWorkingLate, kPlayingLate, "TA 已经 5 个小时没来找你了，有点想 TA。",
                                        "你刚把《雪夜》画完交了稿，这会儿还有点得意。", "你还记得：怕冷"}));
    EXPECT_EQ(thoughts(5),
              (std::vector<std::string>{"TA 已经 5 个小时没来找你了，有点想 TA。", "你还记得：怕冷",
                                        "你还记得：在学吉他", "你还记得：喜欢猫"}));
}

TEST_F(ThoughtsTest, OldWorkAndOldKnowledgeAreNotFresh) {
    add_finished_work("雪夜", now_ - 2 * kDay - 1);
    add_profile("喜欢猫", 0.5, now_ - kDay - 1);
    add_profile("明天的事", 0.5, now_ + 10);
    EXPECT_TRUE(thoughts().empty());
}

TEST_F(ThoughtsTest, AFaintMemorySurfacesOnceInTwoDays) {
    add_profile("小时候养过一只狗", 0.5, now_ - 90 * kDay, 2, "兴趣爱好", -0.6);
    add_profile("太淡了", 0.2, now_ - 90 * kDay, 2, "兴趣爱好", 0.9);
    add_profile("关系", 0.5, now_ - 90 * kDay, 2, "我们的关系", 0.9);
    add_profile("她自己的事", 0.5, now_ - 90 * kDay, 2, "兴趣爱好", 0.9, "character");
    add_profile("平淡", 0.5, now_ - 90 * kDay, 2, "兴趣爱好", 0.1);
    util::ScopedRandom random([] { return 0.99; });
    EXPECT_EQ(thoughts(), std::vector<std::string>{"你忽然想起一件挺久之前的事：小时候养过一只狗——隔了这么久"
                                                   "它自己冒出来，说明它在你心里留了印子。"});
    EXPECT_EQ(store().meta().get_meta("flashback_at_p"), std::to_string(now_));
    EXPECT_TRUE(thoughts().empty());
}

TEST_F(ThoughtsTest, FaintMemoryFading) {
    const std::int64_t now = 100 * kDay;
    auto kept = faint_memory_row({"x", -0.6, 0.5, now - 90 * kDay}, now);
    ASSERT_TRUE(kept.has_value());
    EXPECT_DOUBLE_EQ(kept->second, 0.6);
    EXPECT_FALSE(faint_memory_row({"x", 0.6, 0.5, now - 10 * kDay}, now).has_value());
    EXPECT_EQ(faint_memory_row({"x", std::nullopt, 0.1, now + kDay}, now),
              std::make_pair(std::string("x"), 0.0));
    EXPECT_FALSE(faint_memory_row({"x", 0.6, 0.5, now - 200 * kDay}, now).has_value());
}

TEST_F(ThoughtsTest, GrievanceAndMood) {
    EmotionalState state = default_emotional_state(now_);
    state.soul.phase = SoulPhase::Pouting;
    state.soul.phase_set_at = now_ - 5 * kHour - 59;
    state.soul.ledger = "  ";
    state.soul.desire = " 想被哄一哄 ";
    state.pad.v = -0.3;
    save_emotion_state(state, store(), "p");
    EXPECT_EQ(thoughts(), (std::vector<std::string>{"心里还挂着事：想被哄一哄（这个状态已经持续约 5 "
                                                    "小时；如果期间已经和解或情况变了，也该放下了）",
                                                    "现在心情有点蔫。"}));

    EmotionalState happy = default_emotional_state(now_);
    happy.pad.v = 0.5;
    happy.pad.a = 0.6;
    save_emotion_state(happy, store(), "p");
    EXPECT_EQ(thoughts(), std::vector<std::string>{"现在兴致正高，有点雀跃。"});
}

TEST_F(ThoughtsTest, SharedGoalLine) {
    EXPECT_EQ(shared_goal_thought("早睡", 1350, true, now_ + 36 * kHour, now_),
              "你和 TA 说好了要一起「早睡」，说好每天 22:30 互相打卡，今天已经打过卡了，节点还有 2 天。");
    EXPECT_EQ(shared_goal_thought("早睡", -1, false, std::nullopt, now_), "你和 TA 说好了要一起「早睡」。");
    EXPECT_EQ(shared_goal_thought("跑步", 425, false, now_ - 10, now_),
              "你和 TA 说好了要一起「跑步」，说好每天 07:05 互相打卡，今天还没打，节点还有 1 天。");
}

TEST_F(ThoughtsTest, UserEventLine) {
    EXPECT_EQ(user_event_thought(" 面试 ", now_ + kHour, "asked", now_),
              "你一直记着 TA 的一件事：面试（就是今天的事，还没听 TA 说结果）");
    EXPECT_EQ(user_event_thought("面试", now_ + kDay, "asked", now_),
              "你一直记着 TA 的一件事：面试（问过了，还没等到 TA 说结果）");
    EXPECT_EQ(user_event_thought("面试", std::nullopt, "open", now_),
              "你一直记着 TA 的一件事：面试（还没问过）");
    EXPECT_EQ(user_event_thought("  ", std::nullopt, "open", now_), std::nullopt);
}

}  // namespace
}  // namespace orvane::character
