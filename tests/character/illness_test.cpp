#include "character/illness.h"

#include <cmath>
#include <deque>

#include "body_fixture.h"
#include "storage/store_events.h"
#include "storage/store_meta.h"
#include "util/random.h"

namespace orvane::character {
namespace {

using testing::CharacterStoreTest;
using testing::kDay;
using testing::kHour;
using testing::utc;

constexpr double kRate = 0.004166667;

class IllnessTest : public CharacterStoreTest {
protected:
    const std::int64_t now_ = utc(2026, 3, 10, 14);

    IllnessState state() { return load_illness_state(store(), "p"); }
    void store_state(const IllnessState& s) { save_illness_state(store(), "p", s); }
    void last_tick(std::int64_t t) { put_meta(illness_tick_meta_key("p"), std::to_string(t)); }

    std::vector<std::string> stage_events() {
        std::vector<std::string> texts;
        for (const auto& e : events("p", 100)) {
            if (e.kind == "illness_stage") {
                texts.insert(texts.begin(), e.content);
            }
        }
        return texts;
    }

    static IllnessState active(float severity, std::int64_t since, const char* kind = "感冒") {
        IllnessState s;
        s.stage = IllnessStage::Active;
        s.severity = severity;
        s.infected_at = since - 10 * kHour;
        s.stage_since = since;
        s.kind_desc = kind;
        s.course_with_care_days = 2;
        s.course_no_care_days = 4;
        s.recovery_hours = 36;
        s.last_noted_band = severity_band(severity, IllnessStage::Active);
        return s;
    }

    // random_unit answers these in order, then 0.5.
    static std::function<double()> draws(std::deque<double> values) {
        auto queue = std::make_shared<std::deque<double>>(std::move(values));
        return [queue] {
            if (queue->empty()) {
                return 0.5;
            }
            const double v = queue->front();
            queue->pop_front();
            return v;
        };
    }
};

TEST_F(IllnessTest, StoredForm) {
    IllnessState s = active(0.5F, 1000, "肠胃炎");
    s.care_count = 2;
    s.last_worked_through_day = "2026-03-09";
    s.onset_jitter = -0.01;
    EXPECT_EQ(parse_illness_state(illness_state_json(s)), s);
    EXPECT_TRUE(illness_state_json(IllnessState{}).starts_with(R"({"stage":"none","severity":0.0,)"));
    EXPECT_TRUE(illness_state_json(IllnessState{}).ends_with(R"("last_noted_band":null})"));
    EXPECT_EQ(
        parse_illness_state(R"({"stage":"active","severity":0.5,"infected_at":1,"stage_since":2})")->stage,
        IllnessStage::Active);
    for (const char* bad :
         {R"({"stage":"sick","severity":0.5,"infected_at":1,"stage_since":2})",
          R"({"stage":"active","infected_at":1,"stage_since":2})",
          R"({"stage":"Active","severity":0.5,"infected_at":1,"stage_since":2})",
          R"({"stage":"active","severity":0.5,"infected_at":1,"stage_since":2,"stage_since":3})"}) {
        EXPECT_EQ(parse_illness_state(bad), std::nullopt) << bad;
        put_meta(illness_meta_key("p"), bad);
        EXPECT_EQ(state(), IllnessState{});
    }
}

TEST_F(IllnessTest, BandsAndClasses) {
    EXPECT_EQ(severity_band(0.39F, IllnessStage::Active), 0);
    EXPECT_EQ(severity_band(0.4F, IllnessStage::Active), 1);
    EXPECT_EQ(severity_band(0.9F, IllnessStage::Active), 1);
    EXPECT_EQ(severity_band(0.76F, IllnessStage::Recovering), 2);
    EXPECT_EQ(severity_band(0.75F, IllnessStage::Recovering), 1);
    EXPECT_EQ(illness_kind_class(" 肠胃炎 "), IllnessClass::Gut);
    EXPECT_EQ(illness_kind_class("吃坏肚子发烧"), IllnessClass::Gut);
    EXPECT_EQ(illness_kind_class("低烧"), IllnessClass::ColdFever);
    EXPECT_EQ(illness_kind_class("换季过敏"), IllnessClass::Allergy);
    EXPECT_EQ(illness_kind_class("偏头痛"), IllnessClass::Other);

    struct Row {
        std::optional<std::uint8_t> before;
        float severity;
        IllnessStage stage;
        const char* note;
    };
    for (const Row& row :
         std::vector<Row>{{std::nullopt, 0.5F, IllnessStage::Active, nullptr},
                          {1, 0.5F, IllnessStage::Active, nullptr},
                          {0, 0.5F, IllnessStage::Active, "不舒服的感觉越来越明显了"},
                          {0, 0.8F, IllnessStage::Recovering, "身上的感觉有些不一样了"},
                          {2, 0.1F, IllnessStage::Recovering, "身上的感觉有些不一样了"},
                          {1, 0.1F, IllnessStage::Recovering, "好像没那么难受了"},
                          {1, 0.8F, IllnessStage::Recovering, "还虚着,不过比前两天强多了"},
                          {2, 0.5F, IllnessStage::Recovering, "还虚着,不过比前两天强多了"}}) {
        IllnessState s;
        s.stage = row.stage;
        s.severity = row.severity;
        s.last_noted_band = row.before;
        std::vector<IllnessTransition> transitions;
        illness_feeling_text(s, transitions);
        EXPECT_EQ(s.last_noted_band, severity_band(row.severity, row.stage));
        if (row.note == nullptr) {
            EXPECT_TRUE(transitions.empty());
        } else {
            ASSERT_EQ(transitions.size(), 1U);
            EXPECT_EQ(transitions[0].text, row.note);
            EXPECT_EQ(transitions[0].cause, TransitionCause::BandNote);
        }
    }
}

TEST_F(IllnessTest, FirstStepOnlyWritesTheTick) {
    store_state(active(0.5F, now_ - kDay));
    EXPECT_TRUE(advance_illness(store(), "p", now_).empty());
    EXPECT_EQ(store().meta().get_meta(illness_tick_meta_key("p")), std::to_string(now_));
    EXPECT_FLOAT_EQ(state().severity, 0.5F);
    EXPECT_TRUE(advance_illness(store(), "p", now_ + 30).empty());
    EXPECT_NEAR(state().severity, 0.5 + 30.0 / 3600 * kRate, 1e-6);
}

TEST_F(IllnessTest, IncubationBreaksOutAtItsOnset) {
    IllnessState s;
    s.stage = IllnessStage::Incubating;
    s.severity = 0.2F;
    s.infected_at = s.stage_since = now_ - 10 * kHour;
    s.kind_desc = "感冒";
    s.incubation_hours = 12;
    s.onset_jitter = 0.03;
    s.course_no_care_days = 4;
    s.last_noted_band = 0;
    store_state(s);
    last_tick(now_ - 30);
    EXPECT_TRUE(advance_illness(store(), "p", now_).empty());
    EXPECT_EQ(state(), s);

    last_tick(now_ + 2 * kHour - 30);
    const auto transitions = advance_illness(store(), "p", now_ + 2 * kHour);
    ASSERT_EQ(transitions.size(), 1U);
    EXPECT_EQ(transitions[0].cause, TransitionCause::Onset);
    EXPECT_EQ(transitions[0].to, IllnessStage::Active);
    EXPECT_EQ(state().stage, IllnessStage::Active);
    EXPECT_EQ(state().stage_since, now_ + 2 * kHour);
    EXPECT_NEAR(state().severity, 0.53, 1e-6);
    EXPECT_EQ(state().last_noted_band, 1);
    EXPECT_EQ(stage_events(), std::vector<std::string>{"感冒发作,烧起来了,头也昏昏沉沉"});
}

TEST_F(IllnessTest, ActiveStageEndsAtThePeak) {
    store_state(active(0.85F, now_));
    last_tick(now_);
    const std::int64_t later = now_ + 13 * kHour;
    const auto transitions = advance_illness(store(), "p", later);
    ASSERT_EQ(transitions.size(), 1U);
    EXPECT_EQ(transitions[0].text, "这回是真的扛不住了,一点力气都榨不出来");
    EXPECT_EQ(transitions[0].cause, TransitionCause::Peak);
    const IllnessState s = state();
    EXPECT_EQ(s.stage, IllnessStage::Recovering);
    EXPECT_NEAR(static_cast<double>(s.stage_since), static_cast<double>(now_ + 12 * kHour), 2);
    EXPECT_EQ(s.last_noted_band, 2);
    EXPECT_NEAR(s.severity, 0.9 - kRate, 1e-4);  // one hour of recovery after the peak
}

TEST_F(IllnessTest, CareShortensTheCourseFromTheNextStep) {
    store_state(active(0.5F, now_ - 60 * kHour));
    last_tick(now_ - 30);
    EXPECT_TRUE(advance_illness(store(), "p", now_).empty());
    EXPECT_EQ(state().stage, IllnessStage::Active);

    EXPECT_TRUE(receive_illness_care(store(), "p"));
    EXPECT_EQ(state().care_count, 1U);
    EXPECT_NEAR(state().severity, 0.4, 1e-3);
    const auto recent = events("p", 2);
    EXPECT_EQ(recent[1].kind, "care_received");
    EXPECT_EQ(recent[1].content, "TA 的关心到了,心里一暖");
    EXPECT_EQ(recent[0].content, "被这么一关心,身上好像松快了些");

    // Two days with care already lie behind her: the stage ends at once.
    const auto transitions = advance_illness(store(), "p", now_ + 30);
    ASSERT_FALSE(transitions.empty());
    EXPECT_EQ(transitions[0].text, "熬过了最难受的几天,身体总算开始往回缓");
    EXPECT_EQ(state().stage, IllnessStage::Recovering);
    EXPECT_EQ(state().stage_since, now_);

    IllnessState healthy;
    store_state(healthy);
    EXPECT_FALSE(receive_illness_care(store(), "p"));
    EXPECT_EQ(state(), healthy);
}

TEST_F(IllnessTest, AStepCoversAtMostThreeDays) {
    IllnessState s = active(0.1F, now_);
    s.course_no_care_days = 30;
    s.last_noted_band = 0;
    store_state(s);
    last_tick(now_);
    const auto transitions = advance_illness(store(), "p", now_ + 5 * kDay);
    EXPECT_NEAR(state().severity, 0.1 + 72 * kRate, 1e-4);
    ASSERT_EQ(transitions.size(), 1U);
    EXPECT_EQ(transitions[0].text, "不舒服的感觉越来越明显了");
}

TEST_F(IllnessTest, RecoveryEndsInTheCoolDown) {
    IllnessState s = active(0.3F, now_ - 37 * kHour);  // recovered an hour ago
    s.stage = IllnessStage::Recovering;
    s.last_noted_band = 0;
    store_state(s);
    last_tick(now_ - 2 * kHour);
    const auto transitions = advance_illness(store(), "p", now_);
    ASSERT_EQ(transitions.size(), 1U);
    EXPECT_EQ(transitions[0].cause, TransitionCause::Cured);
    EXPECT_EQ(state(), IllnessState{});
    EXPECT_EQ(stage_events(), std::vector<std::string>{"感冒总算是好了,人也轻快起来"});
    EXPECT_EQ(store().meta().get_meta(illness_last_end_meta_key("p")), std::to_string(now_));

    EXPECT_FALSE(illness_cooldown_over(store(), "p", now_ + 3'887'999));
    EXPECT_TRUE(illness_cooldown_over(store(), "p", now_ + 3'888'000));
    util::ScopedRandom never_misses([] { return 0.0; });
    EXPECT_FALSE(roll_illness(store(), "p", "2026-03-11", now_ + kDay));
    EXPECT_FALSE(roll_illness(store(), "p", "2026-04-23", now_ + 44 * kDay));
    EXPECT_TRUE(roll_illness(store(), "p", "2026-04-25", now_ + 46 * kDay));

    put_meta(illness_last_end_meta_key("q"), "soon");
    EXPECT_TRUE(illness_cooldown_over(store(), "q", now_));
}

TEST_F(IllnessTest, CuredWithoutAKindText) {
    IllnessState s = active(0.3F, now_ - 40 * kHour, "  ");
    s.stage = IllnessStage::Recovering;
    store_state(s);
    last_tick(now_ - 30);
    (void)advance_illness(store(), "p", now_);
    EXPECT_EQ(stage_events(), std::vector<std::string>{"这场病总算是好了,人也轻快起来"});
}

TEST_F(IllnessTest, DailyRollInfects) {
    util::ScopedRandom random(draws({0.01, 0.5, 0.5, 0.75, 0.0, 1.0, 0.25}));
    EXPECT_TRUE(roll_illness(store(), "p", "2026-03-10", now_));
    const IllnessState s = state();
    EXPECT_EQ(s.stage, IllnessStage::Incubating);
    EXPECT_FLOAT_EQ(s.severity, 0.2F);
    EXPECT_EQ(s.infected_at, now_);
    EXPECT_EQ(s.stage_since, now_);
    EXPECT_EQ(s.kind_desc, "感冒");
    EXPECT_DOUBLE_EQ(s.incubation_hours, 15);
    EXPECT_NEAR(s.onset_jitter, 0.02, 1e-12);
    EXPECT_DOUBLE_EQ(s.course_with_care_days, 2);
    EXPECT_DOUBLE_EQ(s.course_no_care_days, 5);
    EXPECT_DOUBLE_EQ(s.recovery_hours, 30);
    EXPECT_EQ(s.last_noted_band, 0);
    EXPECT_EQ(stage_events(), std::vector<std::string>{"不知道是不是最近太拼了,总觉得身上有点发沉"});
    EXPECT_EQ(store().meta().get_meta(illness_roll_meta_key("2026-03-10", "p")), "1");
}

TEST_F(IllnessTest, RollOncePerDayAndLikelierAfterALateNight) {
    util::ScopedRandom random([] { return 0.03; });  // above 1/60, below 0.05
    EXPECT_FALSE(roll_illness(store(), "p", "2026-03-10", now_));
    EXPECT_EQ(store().meta().get_meta(illness_roll_meta_key("2026-03-10", "p")), "1");
    ASSERT_TRUE(
        store().events().add_event("p", "late_night", "过了半夜还没睡，一直忙到这个点", std::nullopt, 0));
    EXPECT_FALSE(roll_illness(store(), "p", "2026-03-10", now_));
    EXPECT_EQ(state().stage, IllnessStage::None);
    // The event was written at the pinned now: two days later it still counts, four days later not.
    EXPECT_FALSE(roll_illness(store(), "p", "2026-03-14", now_ + 4 * kDay));
    EXPECT_TRUE(roll_illness(store(), "p", "2026-03-12", now_ + 2 * kDay));
    EXPECT_EQ(state().kind_desc, "肠胃炎");

    // Already ill: no second illness.
    util::ScopedRandom always([] { return 0.0; });
    EXPECT_FALSE(roll_illness(store(), "p", "2026-03-13", now_ + 3 * kDay));
}

TEST_F(IllnessTest, PushingThroughOnceADayWhileActive) {
    store_state(active(0.5F, now_));
    EXPECT_TRUE(push_through_illness(store(), "p", "2026-03-10"));
    EXPECT_NEAR(state().severity, 0.65, 1e-6);
    EXPECT_EQ(state().last_worked_through_day, "2026-03-10");
    EXPECT_FALSE(push_through_illness(store(), "p", "2026-03-10"));
    EXPECT_NEAR(state().severity, 0.65, 1e-6);
    EXPECT_EQ(stage_events(), std::vector<std::string>{"又硬撑了一大段,身上更沉了"});
    EXPECT_TRUE(push_through_illness(store(), "p", "2026-03-11"));
    EXPECT_NEAR(state().severity, 0.8, 1e-6);

    IllnessState recovering = active(0.95F, now_);
    recovering.stage = IllnessStage::Recovering;
    store_state(recovering);
    EXPECT_FALSE(push_through_illness(store(), "p", "2026-03-12"));
    EXPECT_EQ(state(), recovering);
    store_state(active(0.95F, now_));
    EXPECT_TRUE(push_through_illness(store(), "p", "2026-03-12"));
    EXPECT_FLOAT_EQ(state().severity, 1.0F);
}

TEST_F(IllnessTest, PromptBlocks) {
    const std::string tail = "整个人像被拧干了,情绪也蔫蔫的。病着的日子,高强度的事基本干不动。";
    struct Row {
        const char* kind;
        int hour;
        const char* symptom;
    };
    for (const Row& row : std::vector<Row>{
             {"肠胃炎", 12, "今天胃里翻江倒海,连坐直都费劲(病了)。"},
             {"肠胃炎", 2, "这个点胃里还在翻腾,怎么待着都不舒服(病了)。"},
             {"感冒", 6, "今天头昏昏沉沉,鼻子也不通气(病了)。"},
             {"感冒", 47, "这个点烧得迷迷糊糊,睡不踏实(病了)。"},
             {"换季过敏", 23, "这个点鼻子还是痒,喷嚏打得人头都懵了(病了)。"},
             {"换季过敏", 22, "今天喷嚏一个接一个,眼睛又痒又涩(病了)。"},
             {"头疼", 5, "这个点浑身发沉,翻来覆去也睡不着(病了)。"},
             {"头疼", 15, "今天浑身没力气,脑袋也是懵的(病了)。"},
         }) {
        EXPECT_EQ(illness_state_block(active(0.5F, 0, row.kind), row.hour),
                  "\n\n【身体此刻】" + std::string(row.symptom) + tail)
            << row.kind << row.hour;
    }
    IllnessState recovering = active(0.5F, 0);
    recovering.stage = IllnessStage::Recovering;
    EXPECT_EQ(illness_state_block(recovering, 12),
              "\n\n【身体此刻】烧退了些,就是还没什么胃口(在恢复)。身上松快了些,力气还没回来。病着的日子,"
              "高强度的事基本干不动。");
    EXPECT_EQ(illness_state_block(recovering, 23),
              "\n\n【身体此刻】烧退了,人还虚,半夜醒了一回(在恢复)。身上松快了些,力气还没回来。病着的日子,"
              "高强度的事基本干不动。");
    IllnessState incubating = active(0.2F, 0);
    incubating.stage = IllnessStage::Incubating;
    EXPECT_EQ(illness_state_block(incubating, 12), "");
    EXPECT_EQ(illness_state_block(IllnessState{}, 12), "");
}

}  // namespace
}  // namespace orvane::character
