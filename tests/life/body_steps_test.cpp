#include "life/body_steps.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "character/body.h"
#include "character/illness.h"
#include "storage/records/day_plans.h"
#include "storage/store.h"
#include "storage/store_events.h"
#include "storage/store_meta.h"
#include "storage/store_plans.h"
#include "support/captured_log.h"
#include "support/scoped_tz.h"
#include "support/tool_harness.h"
#include "util/clock.h"
#include "util/local_dates.h"
#include "util/random.h"

namespace orvane::life {
namespace {

using test::utc;

constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 86'400;

// random_unit answers these in order, then `rest`.
std::function<double()> draws(std::deque<double> values, double rest = 0.5) {
    auto queue = std::make_shared<std::deque<double>>(std::move(values));
    return [queue, rest] {
        if (queue->empty()) {
            return rest;
        }
        const double v = queue->front();
        queue->pop_front();
        return v;
    };
}

class BodySteps : public ::testing::Test {
protected:
    storage::Store& store() { return h.store(); }
    const std::string& persona() const { return h.persona.id; }
    BodyPass pass_at(std::int64_t at) {
        now.set(at);
        return body_step(store(), h.persona, at, util::local_date_string(at));
    }
    void illness_at(std::int64_t at) {
        now.set(at);
        illness_step(store(), persona(), at, util::local_date_string(at));
    }
    void set_body(double hunger, std::optional<std::int64_t> last_tick) {
        character::BodyState body;
        body.hunger = hunger;
        body.last_tick_ts = last_tick;
        character::save_body_state(store(), persona(), body);
    }
    std::vector<std::string> illness_events() {
        auto events = store().events().recent_events(persona(), 1000);
        EXPECT_TRUE(events);
        std::vector<std::string> texts;
        for (auto it = events->rbegin(); it != events->rend(); ++it) {
            if (it->kind == "illness_stage") {
                texts.push_back(it->content);
            }
        }
        return texts;
    }
    character::IllnessStage stage() { return character::load_illness_state(store(), persona()).stage; }

    test::ScopedTz tz{"UTC"};
    util::ScopedNow now{utc(2026, 3, 10, 12)};
    test::ToolHarness h;
};

TEST_F(BodySteps, HungerCountsOnlyWakingHoursAtMostSeventyTwo) {
    const std::int64_t noon = utc(2026, 3, 10, 14);
    set_body(0, noon - 100 * kHour);
    BodyPass pass = pass_at(noon);
    EXPECT_TRUE(pass.drives_enabled);
    EXPECT_FALSE(pass.asleep);
    EXPECT_EQ(pass.hunger, 100);

    // Awake at 22:30, asleep through the night, awake again at 07:00.
    set_body(20, utc(2026, 3, 10, 22, 30));
    for (int hour = 23; hour <= 30; ++hour) {
        pass = pass_at(utc(2026, 3, 10, 0) + hour * kHour);
        EXPECT_TRUE(pass.asleep) << hour;
        EXPECT_EQ(pass.hunger, 20) << hour;
    }
    pass = pass_at(utc(2026, 3, 11, 7));
    EXPECT_FALSE(pass.asleep);
    EXPECT_DOUBLE_EQ(pass.hunger, 32);
    EXPECT_EQ(character::load_body_state(store(), persona()).last_tick_ts, utc(2026, 3, 11, 7));
}

TEST_F(BodySteps, TodaysPlanSaysWhetherSheSleeps) {
    storage::Intent nap = storage::new_planned_intent(13, "午睡");
    nap.sleep = true;
    ASSERT_TRUE(store().plans().upsert_schedule_day(
        persona(), "2026-03-10",
        {storage::new_planned_intent(9, "画画"), nap, storage::new_planned_intent(15, "散步")}));
    set_body(50, utc(2026, 3, 10, 13));
    EXPECT_TRUE(pass_at(utc(2026, 3, 10, 14)).asleep);
    EXPECT_EQ(character::load_body_state(store(), persona()).hunger, 50);
    EXPECT_FALSE(pass_at(utc(2026, 3, 10, 16)).asleep);
}

TEST_F(BodySteps, TheDriveSwitchReadsOffOnlyForZeroOrFalse) {
    struct Case {
        std::optional<std::string> stored;
        bool on;
    };
    const std::vector<Case> cases = {{std::nullopt, true}, {"FALSE", false}, {"fAlSe", false}, {"0", false},
                                     {" false", true},     {"no", true},     {"1", true}};
    std::int64_t at = utc(2026, 3, 10, 14);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored.value_or("(absent)"));
        if (c.stored) {
            ASSERT_TRUE(store().meta().set_meta("drive_system_enabled", *c.stored));
        }
        set_body(10, at - kHour);
        const BodyPass pass = pass_at(at);
        EXPECT_EQ(pass.drives_enabled, c.on);
        EXPECT_EQ(character::drive_system_switch(), c.on);
        // Off, her hunger stands still.
        EXPECT_EQ(character::load_body_state(store(), persona()).hunger, c.on ? 22 : 10);
        at += kDay;
    }
}

TEST_F(BodySteps, AnIllnessRunsItsCourseAndTheNextRollHitsOnlyFortyFiveDaysAfterTheCure) {
    // Infected at once: "感冒", 15 h incubation, 5 days' course without care
    // (the crisis comes first, after 96 h), 36 h recovery.
    util::ScopedRandom seeded{draws({0.0, 0.4, 0.5, 0.5, 0.5, 1.0, 0.5})};
    const std::int64_t start = utc(2026, 3, 10, 8);
    std::int64_t cured_at = 0;
    for (std::int64_t t = start; t <= start + 7 * kDay; t += kHour) {
        illness_at(t);
        if (!cured_at && t > start && stage() == character::IllnessStage::None) {
            cured_at = t;
        }
    }
    ASSERT_NE(cured_at, 0);
    std::vector<std::string> milestones;
    for (const auto& text : illness_events()) {
        for (const char* known :
             {"不知道是不是最近太拼了,总觉得身上有点发沉", "感冒发作,烧起来了,头也昏昏沉沉",
              "这回是真的扛不住了,一点力气都榨不出来", "感冒总算是好了,人也轻快起来"}) {
            if (text == known) {
                milestones.push_back(text);
            }
        }
    }
    EXPECT_EQ(milestones, (std::vector<std::string>{
                              "不知道是不是最近太拼了,总觉得身上有点发沉", "感冒发作,烧起来了,头也昏昏沉沉",
                              "这回是真的扛不住了,一点力气都榨不出来", "感冒总算是好了,人也轻快起来"}));
    EXPECT_EQ(store().meta().get_meta(character::illness_last_end_meta_key(persona())),
              std::to_string(cured_at));

    util::ScopedRandom always{[] { return 0.0; }};
    for (int day = 1; day < 45; ++day) {
        illness_at(cured_at + day * kDay);
        EXPECT_EQ(stage(), character::IllnessStage::None) << day;
    }
    illness_at(cured_at + 45 * kDay);
    EXPECT_EQ(stage(), character::IllnessStage::Incubating);
}

TEST_F(BodySteps, TheDailyRollHitsAboutOnceInTwentyAfterLateNightsAndOnceInSixtyOtherwise) {
    struct Case {
        bool late_nights;
        double chance;
    };
    std::mt19937_64 engine(20260310);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    util::ScopedRandom seeded{[&] { return uniform(engine); }};
    std::int64_t day = utc(2026, 1, 1, 9);
    for (const Case& c : {Case{true, 0.05}, Case{false, 1.0 / 60}}) {
        constexpr int kDays = 600;
        int infected = 0;
        for (int i = 0; i < kDays; ++i, day += kDay) {
            now.set(day);
            if (c.late_nights) {
                ASSERT_TRUE(store().events().add_event(persona(), "late_night", "熬夜", std::nullopt, 0));
            }
            illness_at(day);
            if (stage() != character::IllnessStage::None) {
                ++infected;
                character::save_illness_state(store(), persona(), {});
            }
        }
        const double expected = c.chance * kDays;
        EXPECT_GT(infected, expected * 0.5) << c.chance;
        EXPECT_LT(infected, expected * 1.6) << c.chance;
        day += 4 * kDay;  // the late nights fall out of the three-day window
    }
}

TEST_F(BodySteps, TheRollsChanceDependsOnALateNightWithinThreeDays) {
    struct Case {
        std::int64_t late_night_age;  // 0: none
        double draw;
        bool infected;
    };
    const std::vector<Case> cases = {{71 * kHour, 0.0499, true},
                                     {71 * kHour, 0.05, false},
                                     {73 * kHour, 0.0499, false},
                                     {0, 1.0 / 60 - 1e-9, true},
                                     {0, 1.0 / 60, false}};
    std::int64_t at = utc(2026, 3, 10, 9);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.draw);
        character::save_illness_state(store(), persona(), {});
        if (c.late_night_age > 0) {
            now.set(at - c.late_night_age);
            ASSERT_TRUE(store().events().add_event(persona(), "late_night", "熬夜", std::nullopt, 0));
        }
        util::ScopedRandom fixed{draws({c.draw})};
        illness_at(at);
        EXPECT_EQ(stage() != character::IllnessStage::None, c.infected);
        at += 10 * kDay;
    }
}

TEST_F(BodySteps, AHungerUrgeStartsTheRoundWithinTheDaysQuota) {
    util::AsyncRuntime runtime{1};
    runtime.stop();  // the started rounds stay queued: only the start is looked at
    character::RoundServices services{h.gateway, h.pages, runtime, {}};
    auto companions = std::make_shared<character::CompanionStates>();
    const std::vector<character::FiredDrive> hunger_urge{{0.9, character::DriveId::Hunger}};
    const std::string today = "2026-03-10";
    const std::int64_t at = utc(2026, 3, 10, 12);
    auto start = [&](double hunger, const std::vector<character::FiredDrive>& urges) {
        return hunger_round_step(services, h.temp.shared(), companions, h.persona,
                                 BodyPass{.drives_enabled = true, .asleep = false, .hunger = hunger}, urges,
                                 today, at);
    };
    test::CapturedLog log;
    EXPECT_EQ(start(90, {{0.9, character::DriveId::Social}}), character::HungerRoundStart::NotDue);
    EXPECT_EQ(start(90, hunger_urge), character::HungerRoundStart::Counted);
    EXPECT_EQ(start(90, hunger_urge), character::HungerRoundStart::Counted);
    EXPECT_EQ(start(99, hunger_urge), character::HungerRoundStart::QuotaSpent);
    EXPECT_EQ(log.lines_with("[body] 今日饥饿决策回合已达 2 次上限，跳过").size(), 1u);
    EXPECT_EQ(start(100, hunger_urge), character::HungerRoundStart::Exception);
    EXPECT_EQ(character::meal_decisions_today(store(), persona(), today), 2u);
}

}  // namespace
}  // namespace orvane::life
