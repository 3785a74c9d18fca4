#include "life/mood_upkeep.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "character/body.h"
#include "character/clip_scenes.h"
#include "character/emotion.h"
#include "character/relationship.h"
#include "life/activity_run.h"
#include "life/life_loop.h"
#include "storage/store.h"
#include "storage/store_plans.h"
#include "util/local_dates.h"
#include "util/random.h"
#include "util/textutil.h"

namespace orvane::life {
namespace {

using character::CompanionState;
using character::Instant;
using character::Mood;

constexpr double kMinEnergy = 0.05;
constexpr double kMaxEnergy = 0.95;
constexpr std::uint8_t kNoMood = 255;

Mood own_mood(const CompanionState& state, std::uint32_t h, double contact, bool warm) {
    if ((h >= 23 || h <= 5) && state.energy < 0.3) {
        return Mood::Sleepy;
    }
    if (contact > 300 && !warm) {
        return Mood::Lonely;
    }
    if (contact > 120 && state.boredom > 0.5) {
        return Mood::Bored;
    }
    return state.energy < 0.2 ? Mood::Sleepy : Mood::Idle;
}

void reset_chain(CompanionState& state, Instant now) {
    state.idle_phase = 0;
    state.phase_started = now;
    state.rest_pending = false;
}

// Advances the idle behaviour chain; the behaviour that begins, if any.
std::optional<std::string_view> behaviour_chain(CompanionState& state, Instant now, double contact) {
    if (state.engagement == 2 && state.engaged_since &&
        character::seconds_between(*state.engaged_since, now) > 90 && contact > 90) {
        state.engagement = 0;
        state.engaged_since.reset();
    }
    if (state.engagement != 0 || contact < 300) {
        reset_chain(state, now);
        return std::nullopt;
    }
    const double t = character::seconds_between(state.phase_started, now);
    switch (state.idle_phase) {
        case 0:
            if (character::seconds_between(state.last_tired, now) < 900 ||
                (t < 1500 && state.energy >= 0.5)) {
                return std::nullopt;
            }
            state.idle_phase = 1;
            state.phase_started = now;
            state.last_tired = now;
            state.rest_pending = state.energy < 0.5 || util::random_unit() < 0.35;
            return "tired";
        case 1:
            if (t < 45) {
                return std::nullopt;
            }
            state.idle_phase = 2;
            state.phase_started = now;
            return "stretch";
        case 2:
            if (t < 45) {
                return std::nullopt;
            }
            if (state.rest_pending) {
                state.idle_phase = 3;
                state.phase_started = now;
                return "rest";
            }
            reset_chain(state, now);
            return "resume";
        default:
            state.energy = std::min(state.energy + 0.008, kMaxEnergy);
            if (t < 300 && state.energy < 0.7) {
                return std::nullopt;
            }
            reset_chain(state, now);
            return "resume";
    }
}

bool inside_sleep_window(std::uint32_t h, const character::SleepWindow& window) {
    const std::uint32_t start = window.start_hour;
    const std::uint32_t end = window.end_hour;
    return start <= end ? (h >= start && h < end) : (h >= start || h < end);
}

std::pair<std::string, std::string> activity_key(const CompanionState& state, const MoodUpkeepInput& input) {
    if (input.trip_active) {
        return {"away", ""};
    }
    if (state.engagement == 2) {
        return {"engaged", ""};
    }
    if (!input.plan) {
        if (input.working_late) {
            return {"baseline|sit_with", ""};
        }
        if (inside_sleep_window(input.hour, input.sleep_window.value_or(character::SleepWindow{}))) {
            return {"baseline|bed", ""};
        }
        return {"idle", ""};
    }
    const auto slot = storage::current_slot(*input.plan, input.hour);
    if (!slot) {
        return {"idle", ""};
    }
    const storage::Intent& item = slot->intent;
    if (!item.clip.empty()) {
        return {"direct|" + item.clip, item.text};
    }
    return {util::trim_white_space(item.text).empty() ? "idle" : "bare", item.text};
}

void emit(LifePass& pass, std::string_view name, const nlohmann::ordered_json& payload) {
    if (pass.services.shell != nullptr) {
        (void)pass.services.shell->emit(name, payload);  // no page open is no fault
    }
}

}  // namespace

MoodUpkeepOutcome upkeep_companion(CompanionState& state, const MoodUpkeepInput& input) {
    const Instant now = input.now;
    const std::uint32_t h = input.hour;
    MoodUpkeepOutcome out;

    state.emotion = input.emotion;
    if (!state.life_richness) {
        state.life_richness = input.life_track == "otaku" ? 0.3F : input.life_track == "gamer" ? 0.4F : 0.6F;
    }

    const double contact = character::seconds_between(state.last_interaction, now);
    state.energy = std::max(state.energy - 0.0025, kMinEnergy);
    state.boredom = std::min(state.boredom + 0.005, 1.0);
    if (contact > 600) {
        state.affection = std::max(state.affection - 0.001, 0.0);
    }
    if (h < 6 || h >= 22) {
        state.energy = std::max(state.energy - 0.005, kMinEnergy);
    }

    bool recompute = true;
    if (state.mood_set_at) {
        if (character::set_mood_strength(state, now) > 0) {
            recompute = false;
        } else {
            state.mood_set_at.reset();
            state.mood_intensity = 1;
        }
    }
    if (recompute) {
        state.mood = own_mood(state, h, contact, input.warm);
    }

    if (h != state.hour || state.activity.empty()) {
        std::optional<std::string> slot_text;
        if (input.plan) {
            if (auto slot = storage::current_slot(*input.plan, h)) {
                slot_text = slot->intent.text;
            }
        }
        state.activity = character::sleep_state_phrase(slot_text, static_cast<int>(h), state.mood);
        state.hour = h;
    }

    if (auto behaviour = behaviour_chain(state, now, contact); behaviour && !input.trip_active) {
        out.behavior = behaviour;
    }

    const character::ShownMood shown = character::shown_mood(state, now);
    const auto shown_code = static_cast<std::uint8_t>(shown.mood);
    if (state.sent_mood == kNoMood) {
        state.sent_mood = shown_code;
        state.sent_intensity = shown.intensity;
        state.mood_sent_at = now;
        out.shown_change = shown;
    } else if (state.sent_mood == shown_code) {
        if (state.sent_intensity != shown.intensity) {
            state.sent_intensity = shown.intensity;
            out.shown_change = shown;
        }
    } else if (character::seconds_between(state.mood_sent_at, now) >= 90) {
        state.sent_mood = shown_code;
        state.sent_intensity = shown.intensity;
        state.mood_sent_at = now;
        out.shown_change = shown;
    }

    std::tie(out.activity_key, out.activity_text) = activity_key(state, input);
    out.presence = character::presence_snapshot(state, now, h);
    out.life_richness = *state.life_richness;
    return out;
}

ActivityClip activity_clip_for(std::string_view key, std::string_view persona_id) {
    constexpr std::string_view kDirect = "direct|";
    if (key.starts_with(kDirect)) {
        return {std::string(key.substr(kDirect.size())), true};
    }
    if (key == "bare") {
        return {"", true};
    }
    std::string_view wanted;
    if (key == "baseline|sit_with") {
        wanted = "desk_work";
    } else if (key == "baseline|bed") {
        wanted = "bed_sleep";
    } else {
        return {"", false};
    }
    const auto& pool = character::persona_clip_pool(persona_id);
    const bool found =
        std::any_of(pool.begin(), pool.end(), [&](const character::PoolEntry& e) { return e.key == wanted; });
    return found ? ActivityClip{std::string(wanted), true} : ActivityClip{};
}

void run_mood_upkeep(LifePass& pass) {
    LifeServices& services = pass.services;
    storage::Store& store = *services.store;
    const std::string& persona_id = pass.persona.id;
    const auto tm = util::local_tm(pass.now);

    MoodUpkeepInput input{
        .persona_id = persona_id,
        .now = character::Clock::now(),
        .hour = tm ? static_cast<std::uint32_t>(tm->tm_hour) : 0,
        .emotion = character::load_emotion_state(store, persona_id),
        .warm = character::relationship_is_warm(character::load_relationship_state(store, persona_id)),
        .plan = store.plans().get_schedule_day(persona_id, pass.today),
        .life_track = pass.persona.life_track,
        .sleep_window = pass.persona.sleep_window,
        .working_late = pass.state.working_late,
        .trip_active = pass.active_trip.has_value()};
    MoodUpkeepOutcome out;
    {
        std::lock_guard lock(services.companions->mutex);
        out = upkeep_companion(services.companions->state_for(persona_id), input);
    }
    pass.presence = out.presence;
    pass.life_richness = out.life_richness;

    if (out.behavior) {
        spdlog::info("[micro] 微行为链: {}", *out.behavior);
        emit(pass, "companion-behavior", {{"behavior", *out.behavior}, {"persona_id", persona_id}});
    }
    if (out.shown_change) {
        spdlog::info("[mood] 切换 → {}（强度 {}）", character::mood_log_name(out.shown_change->mood),
                     out.shown_change->intensity);
        emit(pass, "companion-mood",
             {{"mood", character::mood_name(out.shown_change->mood)},
              {"intensity", out.shown_change->intensity},
              {"persona_id", persona_id}});
    }
    if (out.activity_key != pass.state.last_activity_key ||
        out.activity_text != pass.state.last_activity_text) {
        pass.state.last_activity_key = out.activity_key;
        pass.state.last_activity_text = out.activity_text;
        const ActivityClip clip = activity_clip_for(out.activity_key, persona_id);
        spdlog::info("[activity] 状态切换 → {}（clip=\"{}\" semantic={}）当前=\"{}\"", out.activity_key,
                     clip.clip, clip.semantic, out.activity_text);
        emit(pass, "companion-activity",
             {{"clip", clip.clip}, {"semantic", clip.semantic}, {"persona_id", persona_id}});
    }
    if (!pass.active_trip) {
        spawn_activity_step(pass);
    }
}

}  // namespace orvane::life
