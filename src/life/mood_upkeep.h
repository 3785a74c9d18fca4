#pragma once
// Her live state between chats, once a pass: the emotional state brought up
// to date, energy, affection and boredom drifting, a small mood of her own
// when nothing stronger holds, the idle behaviours ("tired", "stretch",
// "rest", "resume") while the user is quiet, the shown mood switched with a
// 90 s hold, and the animation state the companion window should play.
//
// `upkeep_companion` is the locked part on its own: it changes the state it
// is given from what the caller read beforehand and answers what to
// announce, so the step can send the events after the lock is released.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "character/companion.h"
#include "character/persona.h"
#include "storage/records/day_plans.h"

namespace orvane::life {

struct LifePass;

struct MoodUpkeepInput {
    std::string_view persona_id;
    character::Instant now;
    std::uint32_t hour = 0;  // local
    character::EmotionalState emotion;
    bool warm = true;                                  // the relationship's current climate
    std::optional<std::vector<storage::Intent>> plan;  // today's; none when there is none
    std::string_view life_track;
    std::optional<character::SleepWindow> sleep_window;
    bool working_late = false;
    bool trip_active = false;
};

struct MoodUpkeepOutcome {
    // A behaviour to announce; none while a trip is active.
    std::optional<std::string_view> behavior;
    // The shown mood, when it changed.
    std::optional<character::ShownMood> shown_change;
    // "away", "engaged", "idle", "baseline|sit_with", "baseline|bed",
    // "direct|<clip>" or "bare", and the current slot's text that goes with it.
    std::string activity_key;
    std::string activity_text;
    character::Presence presence;
    float life_richness = 0.6F;
};

// The locked part: the caller holds the companion-state map's lock.
MoodUpkeepOutcome upkeep_companion(character::CompanionState& state, const MoodUpkeepInput& input);

struct ActivityClip {
    std::string clip;
    bool semantic = false;
};

// What the companion window plays for an activity key.
ActivityClip activity_clip_for(std::string_view key, std::string_view persona_id);

// The pass's step: reads, runs the locked part, announces, and starts the
// activity step while no trip is active. Leaves the presence and the life
// richness in the pass.
void run_mood_upkeep(LifePass& pass);

}  // namespace orvane::life
