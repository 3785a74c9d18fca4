#include "character/companion.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "util/clock.h"

namespace orvane::character {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const Instant kStart = Instant(seconds(1'000'000));

CompanionState fresh_state() {
    return CompanionState(kStart, 14, 1'700'000'000);
}

TEST(CompanionState, StartsWithTheInitialValues) {
    const CompanionState state = fresh_state();
    EXPECT_EQ(state.hour, 14u);
    EXPECT_EQ(state.emotion, default_emotional_state(1'700'000'000));
    EXPECT_EQ(state.last_interaction, kStart);
    EXPECT_EQ(state.last_tired, kStart - seconds(960));
    EXPECT_EQ(state.mood_sent_at, kStart - seconds(150));
    EXPECT_FALSE(state.mood_set_at.has_value());
    EXPECT_EQ(state.sent_mood, 255);

    const Presence at_start = presence_snapshot(state, kStart, 9);
    // The resting valence (12) is already in the happy band.
    EXPECT_EQ(at_start.mood, Mood::Happy);
    EXPECT_EQ(at_start.mood_intensity, 1);
    EXPECT_EQ(at_start.activity, "待着");
    EXPECT_EQ(at_start.energy, 0.8);
    EXPECT_EQ(at_start.affection, 0.5);
    EXPECT_EQ(at_start.boredom, 0.0);
    EXPECT_EQ(at_start.hour, 9u);  // from the clock, not the state
    EXPECT_EQ(at_start.idle_secs, 0.0);
    EXPECT_FALSE(at_start.away);
    EXPECT_TRUE(at_start.activity_is_fact);

    EXPECT_DOUBLE_EQ(presence_snapshot(state, kStart + milliseconds(2500), 9).idle_secs, 2.5);
    // A clock reading earlier than the last interaction counts as no idle time.
    EXPECT_EQ(presence_snapshot(state, kStart - seconds(5), 9).idle_secs, 0.0);
}

TEST(CompanionState, DefaultConstructionReadsTheInjectedClock) {
    ::setenv("TZ", "UTC", 1);
    util::ScopedNow now(1'700'000'000 + 5 * 3600);  // 2023-11-15 03:13 UTC
    const CompanionState state;
    EXPECT_EQ(state.emotion.updated_at, util::now_secs());
    EXPECT_EQ(state.emotion.soul.updated_at, util::now_secs());
    EXPECT_EQ(state.hour, current_local_hour());
    EXPECT_EQ(current_local_hour(), 3u);
}

TEST(PresenceSnapshot, ShownMoodFollowsValenceAndWillingnessThresholds) {
    struct Row {
        float valence;
        float willingness;
        Mood mood;
        int intensity;
    };
    const std::vector<Row> rows = {
        {-23, 75, Mood::Sad, 2},      {-49.9f, 75, Mood::Sad, 2},  {-50, 75, Mood::Sad, 3},
        {-22.9f, 75, Mood::Angry, 2}, {-3, 75, Mood::Angry, 1},    {-15, 75, Mood::Angry, 2},
        {-14.9f, 75, Mood::Angry, 1}, {-2.9f, 75, Mood::Bored, 1}, {8, 75, Mood::Happy, 1},
        {7.9f, 75, Mood::Bored, 1},   {15, 75, Mood::Happy, 2},    {49.9f, 75, Mood::Happy, 2},
        {50, 75, Mood::Happy, 3},     {8, 0, Mood::Happy, 1},      {0, 29, Mood::Angry, 1},
        {0, 30, Mood::Bored, 1},      {12, 75, Mood::Happy, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "valence " << row.valence << " willingness " << row.willingness);
        CompanionState state = fresh_state();
        state.mood = Mood::Bored;
        state.emotion.valence = row.valence;
        state.emotion.willingness = row.willingness;
        const Presence presence = presence_snapshot(state, kStart, 0);
        EXPECT_EQ(mood_name(presence.mood), mood_name(row.mood));
        EXPECT_EQ(presence.mood_intensity, row.intensity);
    }
}

TEST(PresenceSnapshot, NeutralEmotionShowsTheStatesOwnMood) {
    CompanionState state = fresh_state();
    state.emotion.valence = 7;
    for (Mood mood : {Mood::Idle, Mood::Thinking, Mood::Lonely}) {
        state.mood = mood;
        EXPECT_EQ(presence_snapshot(state, kStart, 0).mood, mood);
    }
}

TEST(PresenceSnapshot, ExplicitMoodIntensityFadesInSteps) {
    struct Row {
        std::chrono::milliseconds ago;
        int intensity;
    };
    const std::vector<Row> rows = {
        {seconds(0), 3},    {seconds(149), 3},   {milliseconds(149'999), 3}, {seconds(150), 3},
        {seconds(329), 3},  {seconds(330), 2},   {seconds(509), 2},          {seconds(510), 1},
        {seconds(3600), 1}, {seconds(86400), 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.ago.count());
        CompanionState state = fresh_state();
        state.emotion.valence = 0;
        state.emotion.willingness = 75;
        state.mood = Mood::Bored;
        state.mood_intensity = 3;
        state.mood_set_at = kStart;
        const Presence presence = presence_snapshot(state, kStart + row.ago, 0);
        EXPECT_EQ(presence.mood, Mood::Bored);
        EXPECT_EQ(presence.mood_intensity, row.intensity);
    }
    // Set in the future (clock went back): the stored intensity holds.
    CompanionState state = fresh_state();
    state.emotion.valence = 0;
    state.mood_intensity = 2;
    state.mood_set_at = kStart + seconds(60);
    EXPECT_EQ(presence_snapshot(state, kStart, 0).mood_intensity, 2);
    // Without an explicit start the intensity shows as 1.
    state.mood_set_at.reset();
    EXPECT_EQ(presence_snapshot(state, kStart, 0).mood_intensity, 1);
}

TEST(SetCurrentActivity, OnlyAChangeRestartsThePhase) {
    CompanionState state = fresh_state();
    state.idle_phase = 2;
    state.rest_pending = true;
    set_current_activity(state, "看书", kStart + seconds(10), 15);
    EXPECT_EQ(state.activity, "看书");
    EXPECT_EQ(state.phase_started, kStart);
    EXPECT_EQ(state.idle_phase, 2);
    EXPECT_EQ(state.hour, 15u);

    set_current_activity(state, "做饭", kStart + seconds(20), 16);
    EXPECT_EQ(state.phase_started, kStart + seconds(20));
    EXPECT_EQ(state.idle_phase, 0);
    EXPECT_FALSE(state.rest_pending);
    EXPECT_EQ(state.hour, 16u);

    state.idle_phase = 1;
    set_current_activity(state, "做饭", kStart + seconds(30), 17);
    EXPECT_EQ(state.phase_started, kStart + seconds(20));
    EXPECT_EQ(state.idle_phase, 1);
    EXPECT_EQ(state.hour, 17u);
    EXPECT_EQ(presence_snapshot(state, kStart, 0).activity, "做饭");
}

TEST(CompanionState, MessagesAndClicksLiftHerWithinBounds) {
    CompanionState state = fresh_state();
    state.energy = 0.95;
    state.affection = 0.98;
    state.boredom = 0.7;
    state.idle_phase = 3;
    state.rest_pending = true;
    state.engagement = 2;
    record_user_message(state, kStart + seconds(5));
    EXPECT_EQ(state.energy, 1.0);
    EXPECT_EQ(state.affection, 1.0);
    EXPECT_EQ(state.boredom, 0.0);
    EXPECT_EQ(state.idle_phase, 0);
    EXPECT_FALSE(state.rest_pending);
    EXPECT_EQ(state.last_interaction, kStart + seconds(5));
    EXPECT_EQ(state.phase_started, kStart + seconds(5));
    EXPECT_EQ(state.engaged_since, kStart + seconds(5));

    state.mood_intensity = 3;
    state.mood_set_at = kStart;
    state.recent_nudges = {kStart, kStart + seconds(50)};
    state.nudge_count = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(record_click(state, kStart + seconds(100), 1000), 1u);
    EXPECT_FALSE(state.mood_set_at.has_value());
    EXPECT_EQ(state.mood_intensity, 1);
    EXPECT_EQ(state.recent_nudges, (std::vector<Instant>{kStart + seconds(50), kStart + seconds(100)}));
    EXPECT_EQ(state.nudge_count, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(state.last_interaction, kStart + seconds(100));
    EXPECT_EQ(state.emotion.updated_at, 1000);

    record_click_answer(state, kStart + seconds(101), ClickAnswer::Plain);
    EXPECT_EQ(state.engagement, 1);
    EXPECT_FALSE(state.engaged_since.has_value());
    EXPECT_EQ(state.last_interaction, kStart + seconds(101));
    record_click_answer(state, kStart + seconds(102), ClickAnswer::Engaged);
    EXPECT_EQ(state.engagement, 2);
    EXPECT_EQ(state.engaged_since, kStart + seconds(102));
}

TEST(PresenceJson, HasThePagesKeysInOrder) {
    CompanionState state = fresh_state();
    Presence presence = presence_snapshot(state, kStart + seconds(3), 21);
    presence.activity_clip_desc = "not sent";
    const auto json = presence_json(presence);
    EXPECT_EQ(json.dump(),
              R"({"mood":"happy","energy":0.8,"affection":0.5,"boredom":0.0,"activity":"待着","hour":21,)"
              R"("idle_secs":3.0,"mood_intensity":1,"away":false,"away_note":"","activity_clip":"",)"
              R"("activity_semantic":false,"activity_is_fact":true})");
}

TEST(MoodNames, AreTheJsonAndLogNames) {
    const std::vector<std::pair<const char*, const char*>> names = {
        {"idle", "Idle"},   {"happy", "Happy"},   {"thinking", "Thinking"}, {"sleepy", "Sleepy"},
        {"bored", "Bored"}, {"lonely", "Lonely"}, {"angry", "Angry"},       {"sad", "Sad"}};
    for (std::size_t code = 0; code < names.size(); ++code) {
        EXPECT_EQ(mood_name(static_cast<Mood>(code)), names[code].first);
        EXPECT_EQ(mood_log_name(static_cast<Mood>(code)), names[code].second);
    }
}

TEST(CompanionStates, InsertsAFreshStateOnFirstUse) {
    CompanionStates states;
    std::lock_guard lock(states.mutex);
    CompanionState& first = states.state_for("dazi_anran");
    first.energy = 0.2;
    EXPECT_EQ(states.state_for("dazi_anran").energy, 0.2);
    EXPECT_EQ(states.state_for("dazi_yining").energy, 0.8);
    EXPECT_EQ(states.by_persona.size(), 2u);
}

}  // namespace
}  // namespace orvane::character
