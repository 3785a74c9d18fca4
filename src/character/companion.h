#pragma once
// The live, in-memory state of one persona's character, and the compact
// snapshot (Presence) that the pages, the prompts and the reply timing read.
//
// Nothing here survives a restart. The shared CompanionStates map holds one
// state per persona id behind its single mutex; set_current_activity and
// presence_snapshot run with that lock held by their caller. Functions that
// take `now` and a local hour read no clock themselves; the overloads
// without them read the real clocks.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "character/emotion.h"
#include "character/relationship.h"

namespace orvane::character {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

enum class Mood : std::uint8_t { Idle, Happy, Thinking, Sleepy, Bored, Lonely, Angry, Sad };

// "idle" ... "sad": the JSON name of the event payloads and mood logs.
std::string_view mood_name(Mood mood);
// "Idle" ... "Sad".
std::string_view mood_log_name(Mood mood);
// How she feels in that mood, as the model is told ("平静、放松" ...).
std::string_view mood_feeling(Mood mood);

struct CompanionState {
    // A fresh state with the initial values; `local_hour` goes into `hour`,
    // `wall_now` (Unix seconds) stamps the default emotional state.
    CompanionState(Instant now, std::uint32_t local_hour, std::int64_t wall_now);
    // The same, reading the clocks.
    CompanionState();

    std::string activity;
    std::vector<Instant> recent_nudges;
    EmotionalState emotion;
    std::optional<RelationshipState> relationship;
    Instant last_interaction;
    Instant phase_started;
    Instant last_tired;    // starts 960 s in the past
    Instant mood_sent_at;  // starts 150 s in the past
    std::optional<Instant> mood_set_at;
    std::optional<Instant> last_nudge_reply;
    std::optional<Instant> engaged_since;
    double energy = 0.8;
    double affection = 0.5;
    double boredom = 0.0;
    std::uint64_t nudge_count = 0;
    std::uint32_t hour = 0;
    bool rest_pending = false;
    std::uint8_t engagement = 0;  // 0 none, 1 answered without engaging, 2 engaged
    std::uint8_t idle_phase = 0;  // 0 none, 1 tired, 2 stretching, 3 resting
    Mood mood = Mood::Idle;
    std::uint8_t sent_mood = 255;  // 255: none sent yet
    std::uint8_t mood_intensity = 1;
    std::uint8_t sent_intensity = 1;
    // How full her own life is (0 to 1), set once by the mood upkeep from
    // her life track; the trip proposal reads it.
    std::optional<float> life_richness;
};

struct Presence {
    Mood mood = Mood::Idle;
    double energy = 0;
    double affection = 0;
    double boredom = 0;
    std::string activity;
    std::uint32_t hour = 0;
    double idle_secs = 0;
    std::uint8_t mood_intensity = 1;
    bool away = false;
    std::string away_note;
    std::string activity_clip;
    bool activity_semantic = false;
    bool activity_is_fact = true;
    std::string activity_clip_desc;  // not part of the JSON form
};

struct ShownMood {
    Mood mood = Mood::Idle;
    std::uint8_t intensity = 1;

    bool operator==(const ShownMood&) const = default;
};

// Seconds from `from` to `to`; 0 when `to` is not later.
double seconds_between(Instant from, Instant to);

// What is left of a mood another part set (`mood_set_at`): its intensity
// for 150 s, then one less per whole 180 s, down to 0; 0 when none is set.
std::uint8_t set_mood_strength(const CompanionState& state, Instant now);

// The mood shown for a state at `now`, from its valence and willingness,
// falling back to the state's own mood with its fading intensity.
ShownMood shown_mood(const CompanionState& state, Instant now);

Presence presence_snapshot(const CompanionState& state, Instant now, std::uint32_t local_hour);
Presence presence_snapshot(const CompanionState& state);

// The pages' form: the Presence keys in field order, `activity_clip_desc` left out.
nlohmann::ordered_json presence_json(const Presence& presence);

// A change of activity restarts the phase; the hour is refreshed either way.
void set_current_activity(CompanionState& state, std::string_view text, Instant now,
                          std::uint32_t local_hour);
void set_current_activity(CompanionState& state, std::string_view text);

// A chat message from the user: she turns to the user, livens up and her
// idle behaviour stops.
void record_user_message(CompanionState& state, Instant now);

// A click on her: the same lift, her explicit mood ends, her feelings warm a
// little (stamped `wall_now`), her idle behaviour restarts and the click is
// counted (the count holds at its largest value). Returns the number of
// earlier clicks less than 90 s old; one that lies ahead of `now` counts.
std::size_t record_click(CompanionState& state, Instant now, std::int64_t wall_now);

// Her answer to a click, engaging with the user or not.
enum class ClickAnswer : std::uint8_t { Plain, Engaged };
void record_click_answer(CompanionState& state, Instant now, ClickAnswer answer);

// The local hour of util::now_secs(), 0..23.
std::uint32_t current_local_hour();

// The shared map. Lock `mutex` for every access; `state_for` inserts a fresh
// state for an id it does not hold yet.
struct CompanionStates {
    std::mutex mutex;
    std::unordered_map<std::string, CompanionState> by_persona;

    // Caller holds `mutex`.
    CompanionState& state_for(const std::string& persona_id);
};

}  // namespace orvane::character
