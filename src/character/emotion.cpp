#include "character/emotion.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "character/persona_locks.h"
#include "storage/store.h"
#include "util/clock.h"
#include "util/result.h"
#include "util/strict_json.h"
#include "util/textutil.h"

namespace orvane::character {

namespace strict_json = util::strict_json;
namespace {

using strict_json::Document;
using strict_json::Field;
using strict_json::Need;
using strict_json::Node;
using strict_json::Read;

constexpr std::array<std::string_view, 6> kPhaseNames = {"Normal",     "Refusing", "Sarcastic",
                                                         "Vulnerable", "Pouting",  "ColdWar"};

constexpr std::int64_t kNoteLifetimeSecs = 86'400;

// Seconds from `then` to `now`, never negative. In double so that a corrupt
// stored time far from now cannot overflow.
double elapsed_secs(std::int64_t now, std::int64_t then) {
    return std::max(static_cast<double>(now) - static_cast<double>(then), 0.0);
}

bool is_blank(const std::string& text) {
    return util::trim_white_space(text).empty();
}

void drift_dimensions(EmotionalState& state, std::int64_t now) {
    const float minutes = static_cast<float>(elapsed_secs(now, state.updated_at)) / 60.0f;
    if (minutes < 1.0f) {
        return;
    }
    const auto drift = [minutes](float& x, float rate, float rest) {
        x = x + std::min(rate * minutes, 1.0f) * (rest - x);
    };
    drift(state.valence, 0.012f, 12.0f);
    drift(state.patience, 0.015f, 60.0f);
    drift(state.willingness, 0.015f, 75.0f);
    drift(state.attitude, 0.005f, 0.0f);

    const double hours = static_cast<double>(minutes) / 60.0;
    const double e = 1.0 - std::exp(-0.357 * hours);
    Pad& pad = state.pad;
    pad.v = std::clamp(pad.v + e * (0.15 - pad.v), -1.0, 1.0);
    pad.a = std::clamp(pad.a + e * (0.35 - pad.a), 0.0, 1.0);
    pad.d = std::clamp(pad.d + e * (0.0 - pad.d), -1.0, 1.0);

    if (state.valence >= 0 && state.willingness >= 70) {
        state.reason.clear();
    }
    state.updated_at = now;
    clamp_dimensions(state);
}

void expire_note(DimensionNote& note, std::int64_t now) {
    if (!is_empty_note(note) && note.updated_at >= 1 &&
        elapsed_secs(now, note.updated_at) > static_cast<double>(kNoteLifetimeSecs)) {
        note = DimensionNote{};
    }
}

void end_phase(SoulMood& soul) {
    soul.facade.clear();
    soul.desire.clear();
    soul.ledger.clear();
    soul.unlock_key.clear();
    soul.phase = SoulPhase::Normal;
    soul.unlocked = false;
    soul.phase_set_at = 0;
}

void age_soul_mood(SoulMood& soul, std::int64_t now) {
    const std::int64_t last_touch = soul.updated_at;
    const double fade = std::min(elapsed_secs(now, last_touch) / 3600.0 * 0.08, 1.0);

    if (soul.phase != SoulPhase::Normal) {
        const std::int64_t start = soul.phase_set_at > 0 ? soul.phase_set_at : last_touch;
        const double held_hours = elapsed_secs(now, start) / 3600.0;
        if (soul.phase == SoulPhase::Refusing || soul.phase == SoulPhase::Sarcastic) {
            if (held_hours >= 20) {
                end_phase(soul);
            } else if (held_hours >= 7) {
                // phase_set_at stays: the 20-hour limit counts from the start
                // of the acute phase.
                soul.phase = SoulPhase::ColdWar;
                soul.unlocked = false;
            }
        } else if (held_hours >= 20) {
            end_phase(soul);
        }
    }

    if (fade >= 1.0) {
        SoulMood faded;
        faded.breach = std::move(soul.breach);
        faded.updated_at = now;
        soul = std::move(faded);
        return;
    }
    if (fade >= 0.45) {
        soul.somatic.clear();
    }
    soul.updated_at = now;
}

// f32 values as their shortest decimal form, so that 46 is stored as 46.0
// and not as 46.000000001.
double stored_f32(float value) {
    const std::string shortest = fmt::format("{}", value);
    return std::strtod(shortest.c_str(), nullptr);
}

nlohmann::ordered_json note_json(const DimensionNote& note) {
    nlohmann::ordered_json json;
    json["state"] = note.state;
    json["effect"] = note.effect;
    json["why"] = note.why;
    json["updated_at"] = note.updated_at;
    return json;
}

nlohmann::ordered_json soul_json(const SoulMood& soul) {
    nlohmann::ordered_json json;
    json["facade"] = soul.facade;
    json["desire"] = soul.desire;
    json["secret_agenda"] = soul.secret_agenda;
    json["somatic"] = soul.somatic;
    json["ledger"] = soul.ledger;
    json["unlock_key"] = soul.unlock_key;
    json["phase"] = soul_phase_name(soul.phase);
    json["unlocked"] = soul.unlocked;
    json["updated_at"] = soul.updated_at;
    json["phase_set_at"] = soul.phase_set_at;
    if (soul.breach) {
        nlohmann::ordered_json breach;
        breach["depth"] = soul.breach->depth;
        breach["what"] = soul.breach->what;
        breach["set_at"] = soul.breach->set_at;
        json["breach"] = std::move(breach);
    } else {
        json["breach"] = nullptr;
    }
    return json;
}

Field note_field(const Document& doc, std::string_view name, DimensionNote& out) {
    return {name, false, [&doc, &out](const Node& v, const std::string& p) {
                return strict_json::read_record(
                    doc, v, p, "struct DimensionNote",
                    {strict_json::string_field(doc, "state", Need::Optional, out.state),
                     strict_json::string_field(doc, "effect", Need::Optional, out.effect),
                     strict_json::string_field(doc, "why", Need::Optional, out.why),
                     strict_json::i64_field(doc, "updated_at", Need::Optional, out.updated_at)});
            }};
}

Read read_phase(const Document& doc, const Node& node, const std::string& path, SoulPhase& out) {
    std::string name;
    if (auto ok = strict_json::read_string(doc, node, path, name); !ok) {
        return ok;
    }
    const auto phase = soul_phase_from_name(name);
    if (!phase) {
        return std::unexpected(doc.error(path, fmt::format("unknown variant `{}`", name), node.pos));
    }
    out = *phase;
    return {};
}

Read read_breach(const Document& doc, const Node& node, const std::string& path,
                 std::optional<BreachState>& out) {
    if (node.kind == Node::Kind::Null) {
        out.reset();
        return {};
    }
    BreachState breach;
    auto ok = strict_json::read_record(
        doc, node, path, "struct BreachState",
        {{"depth", false,
          [&](const Node& v, const std::string& p) { return strict_json::read_u8(doc, v, p, breach.depth); }},
         strict_json::string_field(doc, "what", Need::Optional, breach.what),
         strict_json::i64_field(doc, "set_at", Need::Optional, breach.set_at)});
    if (!ok) {
        return ok;
    }
    out = std::move(breach);
    return {};
}

Read read_soul(const Document& doc, const Node& node, const std::string& path, SoulMood& out) {
    return strict_json::read_record(
        doc, node, path, "struct SoulMood",
        {strict_json::string_field(doc, "facade", Need::Optional, out.facade),
         strict_json::string_field(doc, "desire", Need::Optional, out.desire),
         strict_json::string_field(doc, "secret_agenda", Need::Optional, out.secret_agenda),
         strict_json::string_field(doc, "somatic", Need::Optional, out.somatic),
         strict_json::string_field(doc, "ledger", Need::Optional, out.ledger),
         strict_json::string_field(doc, "unlock_key", Need::Optional, out.unlock_key),
         {"phase", false,
          [&](const Node& v, const std::string& p) { return read_phase(doc, v, p, out.phase); }},
         strict_json::bool_field(doc, "unlocked", Need::Optional, out.unlocked),
         strict_json::i64_field(doc, "updated_at", Need::Optional, out.updated_at),
         strict_json::i64_field(doc, "phase_set_at", Need::Optional, out.phase_set_at),
         {"breach", false,
          [&](const Node& v, const std::string& p) { return read_breach(doc, v, p, out.breach); }}});
}

}  // namespace

std::string_view soul_phase_name(SoulPhase phase) {
    return kPhaseNames[static_cast<std::size_t>(phase)];
}

std::optional<SoulPhase> soul_phase_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kPhaseNames.size(); ++i) {
        if (kPhaseNames[i] == name) {
            return static_cast<SoulPhase>(i);
        }
    }
    return std::nullopt;
}

EmotionalState default_emotional_state(std::int64_t now) {
    EmotionalState state;
    state.soul.updated_at = now;
    state.updated_at = now;
    return state;
}

WillingnessTier willingness_tier(float willingness) {
    if (willingness >= 70) {
        return WillingnessTier::Normal;
    }
    if (willingness >= 50) {
        return WillingnessTier::Tight;
    }
    if (willingness >= 30) {
        return WillingnessTier::Cold;
    }
    if (willingness >= 10) {
        return WillingnessTier::Angry;
    }
    return WillingnessTier::Reject;
}

std::string_view willingness_tier_name(WillingnessTier tier) {
    switch (tier) {
        case WillingnessTier::Normal:
            return "Normal";
        case WillingnessTier::Tight:
            return "Tight";
        case WillingnessTier::Cold:
            return "Cold";
        case WillingnessTier::Angry:
            return "Angry";
        case WillingnessTier::Reject:
            return "Reject";
    }
    return "Reject";
}

bool is_empty_note(const DimensionNote& note) {
    return is_blank(note.state) && is_blank(note.effect) && is_blank(note.why);
}

void clamp_dimensions(EmotionalState& state) {
    state.valence = std::clamp(state.valence, -100.0f, 100.0f);
    state.attitude = std::clamp(state.attitude, -100.0f, 100.0f);
    state.patience = std::clamp(state.patience, 0.0f, 100.0f);
    state.willingness = std::clamp(state.willingness, 0.0f, 100.0f);
}

void apply_elapsed_time(EmotionalState& state, std::int64_t now) {
    drift_dimensions(state, now);
    for (DimensionNote* note :
         {&state.valence_note, &state.patience_note, &state.willingness_note, &state.attitude_note}) {
        expire_note(*note, now);
    }
    age_soul_mood(state.soul, now);
}

std::string emotion_meta_key(std::string_view persona_id) {
    return fmt::format("emotion_state_{}", persona_id);
}

std::string emotion_state_json(const EmotionalState& state) {
    nlohmann::ordered_json json;
    json["valence"] = stored_f32(state.valence);
    json["patience"] = stored_f32(state.patience);
    json["willingness"] = stored_f32(state.willingness);
    json["attitude"] = stored_f32(state.attitude);
    json["reason"] = state.reason;
    json["soul"] = soul_json(state.soul);
    json["pad"] = nlohmann::ordered_json{{"v", state.pad.v}, {"a", state.pad.a}, {"d", state.pad.d}};
    json["valence_note"] = note_json(state.valence_note);
    json["patience_note"] = note_json(state.patience_note);
    json["willingness_note"] = note_json(state.willingness_note);
    json["attitude_note"] = note_json(state.attitude_note);
    json["updated_at"] = state.updated_at;
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<EmotionalState> parse_emotion_state(std::string_view text) {
    auto parsed = Document::parse(text);
    if (!parsed) {
        return std::nullopt;
    }
    const Document& doc = *parsed;
    EmotionalState state;
    Pad& pad = state.pad;
    auto ok = strict_json::read_record(
        doc, doc.root(), "", "struct EmotionalState",
        {strict_json::f32_field(doc, "valence", Need::Required, state.valence),
         strict_json::f32_field(doc, "patience", Need::Required, state.patience),
         strict_json::f32_field(doc, "willingness", Need::Required, state.willingness),
         strict_json::f32_field(doc, "attitude", Need::Required, state.attitude),
         strict_json::string_field(doc, "reason", Need::Optional, state.reason),
         {"soul", false,
          [&](const Node& v, const std::string& p) { return read_soul(doc, v, p, state.soul); }},
         {"pad", false,
          [&](const Node& v, const std::string& p) {
              return strict_json::read_record(doc, v, p, "struct Pad",
                                              {strict_json::f64_field(doc, "v", Need::Required, pad.v),
                                               strict_json::f64_field(doc, "a", Need::Required, pad.a),
                                               strict_json::f64_field(doc, "d", Need::Required, pad.d)});
          }},
         note_field(doc, "valence_note", state.valence_note),
         note_field(doc, "patience_note", state.patience_note),
         note_field(doc, "willingness_note", state.willingness_note),
         note_field(doc, "attitude_note", state.attitude_note),
         strict_json::i64_field(doc, "updated_at", Need::Required, state.updated_at)});
    if (!ok) {
        return std::nullopt;
    }
    return state;
}

EmotionalState load_emotion_state(storage::Store& store, std::string_view persona_id) {
    return with_persona_state_lock(persona_id, [&] {
        const std::int64_t now = util::now_secs();
        std::optional<EmotionalState> stored;
        if (auto text = store.get_meta(emotion_meta_key(persona_id))) {
            stored = parse_emotion_state(*text);
        }
        EmotionalState state = stored ? std::move(*stored) : default_emotional_state(now);
        apply_elapsed_time(state, now);
        save_emotion_state(state, store, persona_id);
        return state;
    });
}

void save_emotion_state(const EmotionalState& state, storage::Store& store, std::string_view persona_id) {
    util::warn_if_failed(store.set_meta(emotion_meta_key(persona_id), emotion_state_json(state)),
                         "[emotion] set_meta 状态没存上");
}

EmotionalState update_emotion_state(storage::Store& store, std::string_view persona_id,
                                    const std::function<void(EmotionalState&)>& change) {
    return with_persona_state_lock(persona_id, [&] {
        EmotionalState state = load_emotion_state(store, persona_id);
        change(state);
        save_emotion_state(state, store, persona_id);
        return state;
    });
}

}  // namespace orvane::character
