#include "reply/feel_event.h"

#include <cmath>
#include <optional>
#include <string>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "character/companion.h"
#include "character/emotion.h"
#include "character/illness.h"
#include "character/mood_events.h"
#include "storage/store.h"
#include "storage/store_events.h"
#include "util/textutil.h"
#include "util/utf8.h"

namespace orvane::reply {

namespace {

using character::FeelEventKind;

std::int16_t mood_delta(FeelEventKind kind) {
    switch (kind) {
        case FeelEventKind::Attack:
            return -3;
        case FeelEventKind::Neglect:
            return -2;
        case FeelEventKind::Demand:
            return -1;
        case FeelEventKind::Tease:
            return 0;
        case FeelEventKind::Neutral:
            return 0;
        case FeelEventKind::Warmth:
            return 2;
        case FeelEventKind::Apology:
            return 2;
        case FeelEventKind::Win:
            return 2;
        case FeelEventKind::Accomplished:
            return 3;
        case FeelEventKind::Frustrated:
            return -2;
        case FeelEventKind::Failed:
            return -3;
    }
    return 0;
}

std::string_view kind_log_name(FeelEventKind kind) {
    switch (kind) {
        case FeelEventKind::Attack:
            return "Attack";
        case FeelEventKind::Neglect:
            return "Neglect";
        case FeelEventKind::Demand:
            return "Demand";
        case FeelEventKind::Tease:
            return "Tease";
        case FeelEventKind::Neutral:
            return "Neutral";
        case FeelEventKind::Warmth:
            return "Warmth";
        case FeelEventKind::Apology:
            return "Apology";
        case FeelEventKind::Win:
            return "Win";
        case FeelEventKind::Accomplished:
            return "Accomplished";
        case FeelEventKind::Frustrated:
            return "Frustrated";
        case FeelEventKind::Failed:
            return "Failed";
    }
    return "Neutral";
}

void apply_note(character::DimensionNote& note, const tools::DimensionUpdate& update, std::int64_t stamped) {
    switch (update.form) {
        case tools::DimensionUpdate::Form::Unchanged:
            return;
        case tools::DimensionUpdate::Form::Clear:
            note = character::DimensionNote{};
            return;
        case tools::DimensionUpdate::Form::Set:
            note = character::DimensionNote{update.state, update.effect, update.why, stamped};
            return;
    }
}

}  // namespace

void apply_feel_event(const tools::ToolApp& app, storage::Store& store, std::string_view persona_id,
                      const tools::FeelEventArgs& event, DesktopUpdate update, std::string_view channel) {
    if (event.kind == FeelEventKind::Neutral) {
        return;
    }
    auto before = character::WillingnessTier::Normal;
    const character::EmotionalState saved =
        character::update_emotion_state(store, persona_id, [&](character::EmotionalState& state) {
            before = character::willingness_tier(state.willingness);
            character::apply_mood_event(state, event.kind, event.intensity, event.reason, event.breach,
                                        event.earnest ? character::Earnest::Yes : character::Earnest::No);
            apply_note(state.valence_note, event.valence, state.updated_at);
            apply_note(state.patience_note, event.patience, state.updated_at);
            apply_note(state.willingness_note, event.willingness, state.updated_at);
            apply_note(state.attitude_note, event.attitude, state.updated_at);
        });

    std::string content(util::trim_white_space(event.reason));
    if (content.empty()) {
        content = std::string(character::feel_event_default_reason(event.kind));
    }
    if (auto added =
            store.events().add_event(persona_id, "mood_shift", content, std::nullopt, mood_delta(event.kind));
        !added) {
        spdlog::warn("[emotion] mood_shift 写入失败: {}", added.error().message);
    }

    if (event.kind == FeelEventKind::Warmth || event.kind == FeelEventKind::Apology) {
        // Does nothing outside an active or recovering illness.
        (void)character::receive_illness_care(store, persona_id);
    }

    spdlog::info(
        "[emotion] feel_event({}) {}(强度 {}，理由 len={}): 意愿档位 {} → {}（valence={} patience={} "
        "attitude={}）",
        channel, kind_log_name(event.kind), event.intensity, util::utf8_char_count(event.reason),
        character::willingness_tier_name(before),
        character::willingness_tier_name(character::willingness_tier(saved.willingness)),
        std::lround(saved.valence), std::lround(saved.patience), std::lround(saved.attitude));

    if (update == DesktopUpdate::No) {
        return;
    }
    character::Presence presence;
    {
        std::lock_guard lock(app.companions.mutex);
        character::CompanionState& state = app.companions.state_for(std::string(persona_id));
        state.emotion = saved;
        presence = character::presence_snapshot(state);
    }
    spdlog::info("[mood] 切换 → {}（强度 {}）", character::mood_log_name(presence.mood),
                 presence.mood_intensity);
    nlohmann::ordered_json payload;
    payload["intensity"] = presence.mood_intensity;
    payload["mood"] = character::mood_name(presence.mood);
    if (auto emitted = app.events.emit("companion-mood", payload); !emitted) {
        spdlog::warn("[mood] companion-mood 未送达: {}", emitted.error());
    }
}

}  // namespace orvane::reply
