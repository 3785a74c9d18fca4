#include "character/mood_events.h"

#include <algorithm>
#include <array>

#include "util/clock.h"
#include "util/textutil.h"

namespace orvane::character {
namespace {

struct EventEffect {
    std::string_view wire_name;  // empty: not a feel_event type
    std::string_view reason;
    float valence;
    float patience;
    float willingness;
    float attitude;
    double v;
    double a;
    double d;
};

// Indexed by FeelEventKind.
constexpr std::array<EventEffect, 11> kEffects = {{
    {"attack", "TA 刚才说了很难听的话", -12, -10, -10, -6, -0.05, 0.05, -0.05},
    {"neglect", "TA 一直在冷落我、不爱搭理", -5, -3, -3, -3, -0.06, -0.04, -0.04},
    {"demand", "TA 又用命令的语气使唤我", -3, -4, -2, -3, -0.03, 0.04, -0.08},
    {"tease", "TA 在拿我开玩笑", 3, 0, 0, 0, 0.03, 0.04, 0},
    {"neutral", "", 0, 0, 0, 0, 0, 0, 0},
    {"warmth", "TA 对我很好、夸了我", 18, 10, 12, 8, 0.10, 0.05, 0.03},
    {"apology", "TA 跟我道歉了", 22, 18, 15, 15, 0.09, -0.03, 0.07},
    {"", "刚做成了一件小事，挺开心", 12, 0, 2, 0, 0.08, 0.03, 0.05},
    {"", "一件在意的事做完了，很满足", 18, 0, 3, 0, 0.10, -0.05, 0.06},
    {"", "手上的事卡住了，有点烦", -14, -8, -4, 0, -0.08, 0.06, -0.05},
    {"", "刚搞砸了一件事，有点挫败", -18, -6, -3, 0, -0.10, -0.03, -0.07},
}};

constexpr std::array<std::string_view, 6> kToolPhaseNames = {"normal",     "refusing", "sarcastic",
                                                             "vulnerable", "pouting",  "cold_war"};

const EventEffect& effect_of(FeelEventKind kind) {
    return kEffects[static_cast<std::size_t>(kind)];
}

float intensity_factor(std::uint8_t intensity) {
    switch (intensity) {
        case 0:
            return 0.6f;
        case 1:
            return 0.8f;
        case 2:
            return 1.0f;
        default:
            return 1.4f;
    }
}

void enter_phase(SoulMood& soul, SoulPhase phase, std::int64_t set_at) {
    soul.phase = phase;
    soul.phase_set_at = set_at;
}

// Warmth and Apology move the phase toward repair; phase_set_at moves only
// when the phase does.
void apply_repair_rules(SoulMood& soul, float valence, float willingness, std::int64_t now) {
    SoulPhase target = SoulPhase::Normal;
    if (12 - valence >= 15) {
        target = SoulPhase::Vulnerable;
        soul.unlocked = false;
    } else if (valence < 12 || willingness < 75) {
        target = SoulPhase::Pouting;
        soul.unlocked = true;
    } else {
        soul.unlocked = true;
        soul.facade.clear();
        soul.desire.clear();
        soul.ledger.clear();
        soul.unlock_key.clear();
    }
    if (soul.phase != target) {
        enter_phase(soul, target, target == SoulPhase::Normal ? 0 : now);
    }
}

bool is_blank(std::string_view text) {
    return util::trim_white_space(text).empty();
}

bool is_empty_soul(const SoulMood& soul) {
    return is_blank(soul.facade) && is_blank(soul.desire) && is_blank(soul.secret_agenda) &&
           is_blank(soul.somatic) && is_blank(soul.ledger) && is_blank(soul.unlock_key) &&
           soul.phase == SoulPhase::Normal && !soul.unlocked && !soul.breach;
}

}  // namespace

std::optional<std::string_view> feel_event_wire_name(FeelEventKind kind) {
    const std::string_view name = effect_of(kind).wire_name;
    if (name.empty()) {
        return std::nullopt;
    }
    return name;
}

std::optional<FeelEventKind> feel_event_kind_from_wire(std::string_view name) {
    if (name.empty()) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < kEffects.size(); ++i) {
        if (kEffects[i].wire_name == name) {
            return static_cast<FeelEventKind>(i);
        }
    }
    return std::nullopt;
}

std::string_view feel_event_default_reason(FeelEventKind kind) {
    return effect_of(kind).reason;
}

void apply_mood_event(EmotionalState& state, FeelEventKind kind, std::uint8_t intensity,
                      std::string_view reason, std::optional<std::uint8_t> breach_depth) {
    const std::int64_t now = util::now_secs();
    const EventEffect& effect = effect_of(kind);
    const float k = intensity_factor(intensity);
    const bool repair = kind == FeelEventKind::Warmth || kind == FeelEventKind::Apology;
    const float c = repair && intensity > 2 ? 1.3f : 1.0f;

    state.valence += effect.valence * k * c;
    state.patience += effect.patience * k * c;
    state.willingness += effect.willingness * k * c;
    state.attitude += effect.attitude * k * c;

    const double kd = static_cast<double>(k);
    Pad& pad = state.pad;
    pad.d = std::clamp(pad.d + effect.d * kd, -1.0, 1.0);
    pad.v = std::clamp(pad.v + effect.v * kd, -1.0, 1.0);
    pad.a = std::clamp(pad.a + effect.a * kd, 0.0, 1.0);

    const std::string_view given = util::trim_white_space(reason);
    if (!given.empty()) {
        state.reason.assign(given);
    } else if (kind != FeelEventKind::Neutral) {
        state.reason.assign(effect.reason);
    }

    SoulMood& soul = state.soul;
    const bool breach_kind =
        kind == FeelEventKind::Attack || kind == FeelEventKind::Neglect || kind == FeelEventKind::Demand;
    if (breach_depth && breach_kind) {
        record_breach(soul, *breach_depth, state.reason, now);
    }

    // The rules read the values before the clamp.
    const float v = state.valence;
    switch (kind) {
        case FeelEventKind::Attack:
            if (intensity > 2 || (intensity == 2 && 12 - v >= 15)) {
                enter_phase(soul, SoulPhase::Refusing, now);
                soul.unlocked = false;
            }
            break;
        case FeelEventKind::Neglect:
            if (intensity >= 2 && 12 - v >= 15) {
                enter_phase(soul, SoulPhase::ColdWar, now);
            }
            break;
        case FeelEventKind::Demand:
            if (state.patience < 35) {
                enter_phase(soul, SoulPhase::Sarcastic, now);
            }
            break;
        case FeelEventKind::Warmth:
        case FeelEventKind::Apology:
            apply_repair_rules(soul, v, state.willingness, now);
            break;
        default:
            break;
    }

    state.updated_at = now;
    soul.updated_at = now;
    clamp_dimensions(state);
}

std::optional<SoulPhase> soul_phase_from_tool_name(std::string_view name) {
    for (std::size_t i = 0; i < kToolPhaseNames.size(); ++i) {
        if (kToolPhaseNames[i] == name) {
            return static_cast<SoulPhase>(i);
        }
    }
    return std::nullopt;
}

void apply_soul_mood(EmotionalState& state, const SoulMoodUpdate& update) {
    const std::int64_t now = util::now_secs();
    SoulMood& soul = state.soul;
    const auto set_text = [](std::string& field, const std::optional<std::string>& value) {
        if (value) {
            field.assign(util::trim_white_space(*value));
        }
    };
    set_text(soul.facade, update.facade);
    set_text(soul.desire, update.desire);
    set_text(soul.secret_agenda, update.secret_agenda);
    set_text(soul.somatic, update.somatic);
    set_text(soul.ledger, update.ledger);
    set_text(soul.unlock_key, update.unlock_key);

    if (update.phase) {
        if (const auto phase = soul_phase_from_tool_name(*update.phase); phase && *phase != soul.phase) {
            enter_phase(soul, *phase, *phase == SoulPhase::Normal ? 0 : now);
        }
    }
    if (update.unlocked) {
        soul.unlocked = *update.unlocked;
        if (soul.unlocked && soul.phase != SoulPhase::Pouting) {
            enter_phase(soul, SoulPhase::Pouting, now);
        }
    }
    if (update.breach) {
        if (*update.breach == 0) {
            soul.breach.reset();
        } else {
            const std::string what = soul.breach ? soul.breach->what : std::string();
            record_breach(soul, *update.breach, what, now);
        }
    }

    soul.updated_at = now;
    if (is_empty_soul(soul)) {
        soul = SoulMood{};
        soul.updated_at = now;
    }
    state.updated_at = now;
    clamp_dimensions(state);
}

void record_breach(SoulMood& soul, std::uint8_t depth, std::string_view text, std::int64_t now) {
    const std::uint8_t requested = depth == 0 ? 1 : std::min<std::uint8_t>(depth, 3);
    std::uint8_t new_depth = requested;
    if (soul.breach) {
        const std::uint8_t deepened = std::min<int>(soul.breach->depth + 1, 3);
        new_depth = std::max(deepened, requested);
    }
    const std::string_view trimmed = util::trim_white_space(text);
    BreachState breach;
    breach.depth = new_depth;
    breach.set_at = now;
    if (!trimmed.empty()) {
        breach.what.assign(trimmed);
    } else if (soul.breach) {
        breach.what = soul.breach->what;
    }
    soul.breach = std::move(breach);
}

}  // namespace orvane::character
