#include "character/emotion.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "character/persona_locks.h"
#include "storage/store.h"
#include "storage/store_meta.h"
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

template <typename Record>
using Fields = std::vector<strict_json::RecordField<Record>>;
using strict_json::member_field;

// An f32 stored in its shortest decimal form.
template <typename Record>
strict_json::RecordField<Record> stored_f32_field(std::string_view name, float Record::*member) {
    return {name, Need::Required,
            [member](const Record& record) { return nlohmann::ordered_json(stored_f32(record.*member)); },
            [member](const Document& doc, const Node& node, const std::string& path, Record& record) {
                return strict_json::read_f32(doc, node, path, record.*member);
            }};
}

// The stored records' fields, in the order they are written.
const Fields<DimensionNote>& note_fields() {
    static const Fields<DimensionNote> fields = {
        member_field("state", &DimensionNote::state),
        member_field("effect", &DimensionNote::effect),
        member_field("why", &DimensionNote::why),
        member_field("updated_at", &DimensionNote::updated_at),
    };
    return fields;
}

const Fields<BreachState>& breach_fields() {
    static const Fields<BreachState> fields = {
        member_field("depth", &BreachState::depth),
        member_field("what", &BreachState::what),
        member_field("set_at", &BreachState::set_at),
    };
    return fields;
}

const Fields<SoulMood>& soul_fields() {
    static const Fields<SoulMood> fields = {
        member_field("facade", &SoulMood::facade),
        member_field("desire", &SoulMood::desire),
        member_field("secret_agenda", &SoulMood::secret_agenda),
        member_field("somatic", &SoulMood::somatic),
        member_field("ledger", &SoulMood::ledger),
        member_field("unlock_key", &SoulMood::unlock_key),
        {"phase", Need::Optional,
         [](const SoulMood& soul) { return nlohmann::ordered_json(soul_phase_name(soul.phase)); },
         [](const Document& doc, const Node& node, const std::string& path, SoulMood& soul) {
             return read_phase(doc, node, path, soul.phase);
         }},
        member_field("unlocked", &SoulMood::unlocked),
        member_field("updated_at", &SoulMood::updated_at),
        member_field("phase_set_at", &SoulMood::phase_set_at),
        strict_json::optional_record_field<SoulMood, BreachState>("breach", &SoulMood::breach,
                                                                  breach_fields(), "struct BreachState"),
    };
    return fields;
}

const Fields<Pad>& pad_fields() {
    static const Fields<Pad> fields = {
        member_field("v", &Pad::v, Need::Required),
        member_field("a", &Pad::a, Need::Required),
        member_field("d", &Pad::d, Need::Required),
    };
    return fields;
}

const Fields<EmotionalState>& emotion_fields() {
    using strict_json::record_field;
    static const Fields<EmotionalState> fields = {
        stored_f32_field("valence", &EmotionalState::valence),
        stored_f32_field("patience", &EmotionalState::patience),
        stored_f32_field("willingness", &EmotionalState::willingness),
        stored_f32_field("attitude", &EmotionalState::attitude),
        member_field("reason", &EmotionalState::reason),
        record_field<EmotionalState, SoulMood>("soul", &EmotionalState::soul, soul_fields(),
                                               "struct SoulMood"),
        record_field<EmotionalState, Pad>("pad", &EmotionalState::pad, pad_fields(), "struct Pad"),
        record_field<EmotionalState, DimensionNote>("valence_note", &EmotionalState::valence_note,
                                                    note_fields(), "struct DimensionNote"),
        record_field<EmotionalState, DimensionNote>("patience_note", &EmotionalState::patience_note,
                                                    note_fields(), "struct DimensionNote"),
        record_field<EmotionalState, DimensionNote>("willingness_note", &EmotionalState::willingness_note,
                                                    note_fields(), "struct DimensionNote"),
        record_field<EmotionalState, DimensionNote>("attitude_note", &EmotionalState::attitude_note,
                                                    note_fields(), "struct DimensionNote"),
        member_field("updated_at", &EmotionalState::updated_at, Need::Required),
    };
    return fields;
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
    return strict_json::record_text<EmotionalState>(emotion_fields(), state);
}

std::optional<EmotionalState> parse_emotion_state(std::string_view text) {
    return strict_json::record_from_text<EmotionalState>(text, "struct EmotionalState", emotion_fields());
}

EmotionalState load_emotion_state(storage::Store& store, std::string_view persona_id) {
    return with_persona_state_lock(persona_id, [&] {
        const std::int64_t now = util::now_secs();
        std::optional<EmotionalState> stored;
        if (auto text = store.meta().get_meta(emotion_meta_key(persona_id))) {
            stored = parse_emotion_state(*text);
        }
        EmotionalState state = stored ? std::move(*stored) : default_emotional_state(now);
        apply_elapsed_time(state, now);
        save_emotion_state(state, store, persona_id);
        return state;
    });
}

void save_emotion_state(const EmotionalState& state, storage::Store& store, std::string_view persona_id) {
    util::warn_if_failed(store.meta().set_meta(emotion_meta_key(persona_id), emotion_state_json(state)),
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
