#include "character/companion.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <limits>

#include "util/clock.h"

namespace orvane::character {
namespace {

constexpr std::array<std::string_view, 8> kMoodNames{"idle",  "happy",  "thinking", "sleepy",
                                                     "bored", "lonely", "angry",    "sad"};
constexpr std::array<std::string_view, 8> kMoodLogNames{"Idle",  "Happy",  "Thinking", "Sleepy",
                                                        "Bored", "Lonely", "Angry",    "Sad"};
constexpr std::array<std::string_view, 8> kMoodFeelings{
    "平静、放松",         "开心、有点小兴奋",       "在想事情",           "困困的、没什么精神",
    "很无聊、想找点乐子", "有点孤单、想找人说说话", "有点生气、不太高兴", "有点难过、委屈"};

// The stored intensity as the pages show it: never below 1.
std::uint8_t faded_intensity(const CompanionState& state, Instant now) {
    if (!state.mood_set_at) {
        return 1;
    }
    return std::max<std::uint8_t>(set_mood_strength(state, now), 1);
}

}  // namespace

double seconds_between(Instant from, Instant to) {
    if (to <= from) {
        return 0;
    }
    return std::chrono::duration<double>(to - from).count();
}

// The stored intensity holds for 150 s after an explicit mood, then drops
// one step per whole 180 s.
std::uint8_t set_mood_strength(const CompanionState& state, Instant now) {
    if (!state.mood_set_at) {
        return 0;
    }
    const double elapsed = seconds_between(*state.mood_set_at, now);
    if (elapsed < 150) {
        return state.mood_intensity;
    }
    const auto steps = (static_cast<std::uint64_t>(elapsed) - 150) / 180;
    return steps >= state.mood_intensity ? 0 : static_cast<std::uint8_t>(state.mood_intensity - steps);
}

std::string_view mood_name(Mood mood) {
    return kMoodNames.at(static_cast<std::size_t>(mood));
}
std::string_view mood_log_name(Mood mood) {
    return kMoodLogNames.at(static_cast<std::size_t>(mood));
}
std::string_view mood_feeling(Mood mood) {
    return kMoodFeelings.at(static_cast<std::size_t>(mood));
}

std::uint32_t current_local_hour() {
    const auto now = static_cast<std::time_t>(util::now_secs());
    std::tm local{};
    tzset();
    if (localtime_r(&now, &local) == nullptr) {
        return 0;
    }
    return static_cast<std::uint32_t>(local.tm_hour);
}

CompanionState::CompanionState(Instant now, std::uint32_t local_hour, std::int64_t wall_now)
    : emotion(default_emotional_state(wall_now)),
      last_interaction(now),
      phase_started(now),
      last_tired(now - std::chrono::seconds(960)),
      mood_sent_at(now - std::chrono::seconds(150)),
      hour(local_hour) {}

CompanionState::CompanionState() : CompanionState(Clock::now(), current_local_hour(), util::now_secs()) {}

ShownMood shown_mood(const CompanionState& state, Instant now) {
    const float v = state.emotion.valence;
    const float w = state.emotion.willingness;
    const float d = 12.0f - v;
    if (d >= 35) {
        return {Mood::Sad, static_cast<std::uint8_t>(d >= 62 ? 3 : 2)};
    }
    if (d >= 15) {
        return {Mood::Angry, static_cast<std::uint8_t>(d >= 27 ? 2 : 1)};
    }
    if (v >= 8) {
        return {Mood::Happy, static_cast<std::uint8_t>(v >= 50 ? 3 : v >= 15 ? 2 : 1)};
    }
    if (w >= 30) {
        return {state.mood, faded_intensity(state, now)};
    }
    return {Mood::Angry, 1};
}

Presence presence_snapshot(const CompanionState& state, Instant now, std::uint32_t local_hour) {
    const ShownMood shown = shown_mood(state, now);
    Presence presence;
    presence.mood = shown.mood;
    presence.energy = state.energy;
    presence.affection = state.affection;
    presence.boredom = state.boredom;
    presence.activity = state.activity.empty() ? std::string("待着") : state.activity;
    presence.hour = local_hour;
    presence.idle_secs = seconds_between(state.last_interaction, now);
    presence.mood_intensity = shown.intensity;
    return presence;
}

Presence presence_snapshot(const CompanionState& state) {
    return presence_snapshot(state, Clock::now(), current_local_hour());
}

nlohmann::ordered_json presence_json(const Presence& presence) {
    nlohmann::ordered_json json;
    json["mood"] = mood_name(presence.mood);
    json["energy"] = presence.energy;
    json["affection"] = presence.affection;
    json["boredom"] = presence.boredom;
    json["activity"] = presence.activity;
    json["hour"] = presence.hour;
    json["idle_secs"] = presence.idle_secs;
    json["mood_intensity"] = presence.mood_intensity;
    json["away"] = presence.away;
    json["away_note"] = presence.away_note;
    json["activity_clip"] = presence.activity_clip;
    json["activity_semantic"] = presence.activity_semantic;
    json["activity_is_fact"] = presence.activity_is_fact;
    return json;
}

void set_current_activity(CompanionState& state, std::string_view text, Instant now,
                          std::uint32_t local_hour) {
    if (!state.activity.empty() && state.activity != text) {
        state.phase_started = now;
        state.idle_phase = 0;
        state.rest_pending = false;
    }
    state.activity.assign(text);
    state.hour = local_hour;
}

void set_current_activity(CompanionState& state, std::string_view text) {
    set_current_activity(state, text, Clock::now(), current_local_hour());
}

namespace {

void lift(CompanionState& state) {
    state.energy = std::min(state.energy + 0.1, 1.0);
    state.affection = std::min(state.affection + 0.05, 1.0);
    state.boredom = 0;
}

}  // namespace

void record_user_message(CompanionState& state, Instant now) {
    state.last_interaction = now;
    state.phase_started = now;
    lift(state);
    state.idle_phase = 0;
    state.rest_pending = false;
    if (state.engagement == 2) {
        state.engaged_since = now;
    }
}

std::size_t record_click(CompanionState& state, Instant now, std::int64_t wall_now) {
    if (state.nudge_count != std::numeric_limits<std::uint64_t>::max()) {
        ++state.nudge_count;
    }
    state.last_interaction = now;
    lift(state);
    state.mood_set_at.reset();
    state.mood_intensity = 1;
    EmotionalState& emotion = state.emotion;
    // Far below her baseline a click does not cheer her up.
    if (12.0f - emotion.valence < 35.0f) {
        emotion.valence = std::min(emotion.valence + 0.2f * (12.0f - emotion.valence) + 2.0f, 100.0f);
    }
    emotion.patience = std::min(emotion.patience + 3.0f, 100.0f);
    emotion.willingness = std::min(emotion.willingness + 4.0f, 100.0f);
    clamp_dimensions(emotion);
    emotion.updated_at = wall_now;
    state.phase_started = now;
    state.idle_phase = 0;
    state.rest_pending = false;
    std::erase_if(state.recent_nudges, [&](Instant at) { return now - at >= std::chrono::seconds(90); });
    const std::size_t earlier = state.recent_nudges.size();
    state.recent_nudges.push_back(now);
    return earlier;
}

void record_click_answer(CompanionState& state, Instant now, ClickAnswer answer) {
    state.last_interaction = now;
    if (answer == ClickAnswer::Engaged) {
        state.engagement = 2;
        state.engaged_since = now;
    } else {
        state.engagement = 1;
        state.engaged_since.reset();
    }
}

CompanionState& CompanionStates::state_for(const std::string& persona_id) {
    auto found = by_persona.find(persona_id);
    if (found == by_persona.end()) {
        found = by_persona.emplace(persona_id, CompanionState()).first;
    }
    return found->second;
}

}  // namespace orvane::character
