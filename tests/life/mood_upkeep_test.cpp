#include "life/mood_upkeep.h"

#include <gtest/gtest.h>

#include "life_fixture.h"
#include "storage/store_plans.h"
#include "util/random.h"

namespace orvane::life::test {
namespace {

using character::CompanionState;
using character::Instant;
using character::Mood;
using std::chrono::milliseconds;
using std::chrono::seconds;

const Instant kT0 = character::Clock::now();

// A state created at kT0 (hour 12), its user last seen `contact` ago at `now`.
struct Upkeep {
    CompanionState state{kT0, 12, 0};
    MoodUpkeepInput input{.persona_id = "p1", .now = kT0, .hour = 12};

    Upkeep& at(Instant now) {
        input.now = now;
        return *this;
    }
    Upkeep& contact_ago(milliseconds ago) {
        state.last_interaction = input.now - ago;
        return *this;
    }
    MoodUpkeepOutcome run() { return upkeep_companion(state, input); }
};

storage::Intent slot(std::uint32_t hour, std::string text, std::string clip = "") {
    storage::Intent intent = storage::new_planned_intent(hour, text);
    intent.clip = std::move(clip);
    return intent;
}

TEST(MoodUpkeep, DriftAndTheNightDrainByTheLocalHour) {
    struct Case {
        std::uint32_t hour;
        double energy_after;
    };
    for (const Case c : {Case{21, 0.7975}, Case{22, 0.7925}, Case{5, 0.7925}, Case{6, 0.7975}}) {
        Upkeep u;
        u.input.hour = c.hour;
        u.at(kT0 + seconds(700)).contact_ago(seconds(700)).run();
        EXPECT_NEAR(u.state.energy, c.energy_after, 1e-9) << c.hour;
        EXPECT_NEAR(u.state.boredom, 0.005, 1e-9);
        EXPECT_NEAR(u.state.affection, 0.499, 1e-9);  // contact over 600 s
    }
    Upkeep low;
    low.state.energy = 0.051;
    low.state.affection = 0;
    low.input.hour = 23;
    low.run();
    EXPECT_EQ(low.state.energy, 0.05);
    EXPECT_EQ(low.state.affection, 0);
}

TEST(MoodUpkeep, HerOwnMoodFollowsTheRules) {
    struct Case {
        std::uint32_t hour;
        double energy;
        double boredom;
        double contact_secs;
        bool warm;
        Mood want;
    };
    const Case cases[] = {
        {23, 0.29, 0, 0, true, Mood::Sleepy},   {3, 0.31, 0, 0, true, Mood::Idle},
        {12, 0.8, 0, 301, false, Mood::Lonely}, {12, 0.8, 0, 301, true, Mood::Idle},
        {12, 0.8, 0.6, 121, true, Mood::Bored}, {12, 0.8, 0.6, 120, true, Mood::Idle},
        {12, 0.19, 0, 0, true, Mood::Sleepy},
    };
    for (const Case& c : cases) {
        Upkeep u;
        u.input.hour = c.hour;
        u.input.warm = c.warm;
        u.state.energy = c.energy + 0.0025;  // the drift takes this off first
        u.state.boredom = c.boredom - 0.005;
        u.at(kT0 + seconds(2000)).contact_ago(milliseconds(static_cast<int>(c.contact_secs * 1000))).run();
        EXPECT_EQ(u.state.mood, c.want) << c.hour << " " << c.energy << " " << c.contact_secs;
    }
}

TEST(MoodUpkeep, AMoodSetElsewhereHoldsUntilItsStrengthIsSpent) {
    for (const auto& [elapsed, held] : {std::pair{689, true}, std::pair{690, false}}) {
        Upkeep u;
        u.state.mood = Mood::Happy;
        u.state.mood_intensity = 3;
        u.state.mood_set_at = kT0;
        u.at(kT0 + seconds(elapsed)).contact_ago(seconds(0)).run();
        EXPECT_EQ(u.state.mood == Mood::Happy, held) << elapsed;
        EXPECT_EQ(u.state.mood_set_at.has_value(), held) << elapsed;
    }
}

TEST(MoodUpkeep, TheIdleChainRunsFromFiveMinutesOfQuietAndAnnouncesNothingOnATrip) {
    util::ScopedRandom random{[] { return 0.9; }};
    for (const auto& [contact_ms, runs] : {std::pair{300'000, true}, std::pair{299'900, false}}) {
        Upkeep u;
        u.state.energy = 0.4;
        u.state.idle_phase = 0;
        const auto out = u.at(kT0 + seconds(1000)).contact_ago(milliseconds(contact_ms)).run();
        EXPECT_EQ(out.behavior == std::optional<std::string_view>("tired"), runs) << contact_ms;
        EXPECT_EQ(u.state.idle_phase, runs ? 1 : 0);
        EXPECT_EQ(u.state.rest_pending, runs);  // low energy always rests
    }

    // tired → stretch → rest → resume, on a trip: the phases move, nothing is said.
    Upkeep trip;
    trip.input.trip_active = true;
    trip.state.energy = 0.4;
    Instant now = kT0 + seconds(1000);
    std::vector<int> phases;
    for (int i = 0; i < 5; ++i, now += seconds(46)) {
        const auto out = trip.at(now).contact_ago(seconds(400)).run();
        EXPECT_FALSE(out.behavior);
        EXPECT_EQ(out.activity_key, "away");
        phases.push_back(trip.state.idle_phase);
    }
    EXPECT_EQ(phases, (std::vector<int>{1, 2, 3, 3, 3}));
    trip.state.energy = 0.71;
    trip.at(now).contact_ago(seconds(400)).run();
    EXPECT_EQ(trip.state.idle_phase, 0);  // resumed once rested
}

TEST(MoodUpkeep, TheShownMoodHoldsNinetySecondsAfterAChange) {
    Upkeep u;
    u.input.emotion.valence = 0;  // neutral: her own mood shows
    const auto first = u.run();
    ASSERT_TRUE(first.shown_change);  // the first pass always shows one
    EXPECT_EQ(first.shown_change->mood, Mood::Idle);
    EXPECT_FALSE(u.at(kT0 + seconds(30)).run().shown_change);

    u.input.emotion.valence = 20;  // happy, intensity 2
    EXPECT_FALSE(u.at(kT0 + seconds(89)).run().shown_change);
    const auto shown = u.at(kT0 + seconds(90)).run().shown_change;
    ASSERT_TRUE(shown);
    EXPECT_EQ(*shown, (character::ShownMood{Mood::Happy, 2}));
    u.input.emotion.valence = 60;  // the same mood, stronger: shown at once
    EXPECT_EQ(u.at(kT0 + seconds(91)).run().shown_change, (character::ShownMood{Mood::Happy, 3}));
}

TEST(MoodUpkeep, TheActivityKeyFromThePlanTheNightAndTheSleepWindow) {
    struct Case {
        std::optional<std::vector<storage::Intent>> plan;
        std::uint32_t hour;
        bool working_late;
        std::string key;
        std::string text;
    };
    const std::vector<Case> cases = {
        {std::nullopt, 2, true, "baseline|sit_with", ""},
        {std::nullopt, 23, false, "baseline|bed", ""},
        {std::nullopt, 6, false, "baseline|bed", ""},
        {std::nullopt, 7, false, "idle", ""},
        {std::vector{slot(9, "做饭", "kitchen_cook")}, 10, false, "direct|kitchen_cook", "做饭"},
        {std::vector{slot(9, "发呆")}, 10, false, "bare", "发呆"},
        {std::vector{slot(9, "   ")}, 10, false, "idle", "   "},
        {std::vector{slot(9, "做饭", "kitchen_cook")}, 8, false, "idle", ""},
    };
    for (const Case& c : cases) {
        Upkeep u;
        u.input.plan = c.plan;
        u.input.hour = c.hour;
        u.input.working_late = c.working_late;
        const auto out = u.run();
        EXPECT_EQ(out.activity_key, c.key) << c.hour;
        EXPECT_EQ(out.activity_text, c.text) << c.hour;
    }
    Upkeep engaged;
    engaged.state.engagement = 2;
    EXPECT_EQ(engaged.run().activity_key, "engaged");

    EXPECT_EQ(activity_clip_for("direct|kitchen_cook", "p1").clip, "kitchen_cook");
    EXPECT_TRUE(activity_clip_for("bare", "p1").semantic);
    EXPECT_FALSE(activity_clip_for("idle", "p1").semantic);
    EXPECT_FALSE(activity_clip_for("baseline|bed", "no-such-persona").semantic);
}

TEST(MoodUpkeep, LifeRichnessByTrackSetOnce) {
    for (const auto& [track, richness] : {std::pair{"otaku", 0.3F}, std::pair{"gamer", 0.4F},
                                          std::pair{"", 0.6F}, std::pair{"artist", 0.6F}}) {
        Upkeep u;
        u.input.life_track = track;
        EXPECT_EQ(u.run().life_richness, richness) << track;
        u.input.life_track = "otaku";
        EXPECT_EQ(u.run().life_richness, richness) << track;
    }
}

class MoodUpkeepStep : public LifeFixture {};

TEST_F(MoodUpkeepStep, TheFirstPassShowsMoodAndActivityAndTheNextOnlyWhatChanged) {
    std::vector<storage::Intent> plan{slot(9, "做饭", "kitchen_cook")};
    ASSERT_TRUE(store().plans().upsert_schedule_day("p1", "2026-03-05", plan));
    LifePass first = pass_at(at(2026, 3, 5, 10));
    run_mood_upkeep(first);
    ASSERT_TRUE(first.presence);
    ASSERT_EQ(page_events("companion-mood").size(), 1u);
    EXPECT_EQ(page_events("companion-mood")[0].payload,
              (nlohmann::ordered_json{{"mood", character::mood_name(first.presence->mood)},
                                      {"intensity", first.presence->mood_intensity},
                                      {"persona_id", "p1"}}));
    ASSERT_EQ(page_events("companion-activity").size(), 1u);
    EXPECT_EQ(page_events("companion-activity")[0].payload,
              (nlohmann::ordered_json{{"clip", "kitchen_cook"}, {"semantic", true}, {"persona_id", "p1"}}));
    EXPECT_EQ(state.last_activity_key, "direct|kitchen_cook");
    EXPECT_TRUE(first.life_richness);

    LifePass second = pass_at(at(2026, 3, 5, 10, 1));
    run_mood_upkeep(second);
    EXPECT_EQ(page_events("companion-activity").size(), 1u);
    EXPECT_EQ(page_events("companion-mood").size(), 1u);
}

}  // namespace
}  // namespace orvane::life::test
