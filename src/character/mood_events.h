#pragma once
// What changes her emotional state in response to events: mood events (from
// the model's feel_event calls and from the outcomes of her own activities),
// the soul mood the model sets through set_soul_mood, and breaches of a
// bottom line; together with the time rules of apply_elapsed_time they make
// up the phase machine of the soul mood.
//
// All of these change a state in memory that the caller loaded and saves
// afterwards (update_emotion_state in character/emotion.h); none touches the
// store. "Now" is util::now_secs(). Any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "character/emotion.h"

namespace orvane::character {

// The first seven are the feel_event tool's `type` values; the last four come
// only from activity outcomes.
enum class FeelEventKind : std::uint8_t {
    Attack,
    Neglect,
    Demand,
    Tease,
    Neutral,
    Warmth,
    Apology,
    Win,
    Accomplished,
    Frustrated,
    Failed,
};

// "attack" ... "apology" for the tool kinds; none for the activity kinds.
std::optional<std::string_view> feel_event_wire_name(FeelEventKind kind);
// The kind of a feel_event `type` value (exact, lowercase), or none.
std::optional<FeelEventKind> feel_event_kind_from_wire(std::string_view name);
// The reason recorded when the event gives none; empty for Neutral.
std::string_view feel_event_default_reason(FeelEventKind kind);

// Applies one mood event of `intensity` (0 .. 3; above 3 counts as 3):
// scaled changes of the dimensions and the triple, the reason (`reason`
// trimmed, or the kind's default when blank), a breach of `breach_depth` when
// one is given and the kind is Attack, Neglect or Demand, and the phase rules
// on the unclamped result. Stamps the state and the soul mood with now and
// clamps the dimensions last. A strong warmth or apology weighs 1.3 times,
// twice when earnest (the user reached her while blocked or by a note).
enum class Earnest : bool { No, Yes };
void apply_mood_event(EmotionalState& state, FeelEventKind kind, std::uint8_t intensity,
                      std::string_view reason, std::optional<std::uint8_t> breach_depth,
                      Earnest earnest = Earnest::No);

// The arguments of set_soul_mood; every field optional.
struct SoulMoodUpdate {
    std::optional<std::string> facade;
    std::optional<std::string> desire;
    std::optional<std::string> secret_agenda;
    std::optional<std::string> somatic;
    std::optional<std::string> ledger;
    std::optional<std::string> unlock_key;
    // "normal", "refusing", "sarcastic", "vulnerable", "pouting", "cold_war";
    // any other name leaves the phase alone.
    std::optional<std::string> phase;
    std::optional<bool> unlocked;
    // 0 lifts the breach; 1 .. 3 record it at that depth.
    std::optional<std::uint8_t> breach;
};

// The phase named by set_soul_mood's lowercase names, or none.
std::optional<SoulPhase> soul_phase_from_tool_name(std::string_view name);

void apply_soul_mood(EmotionalState& state, const SoulMoodUpdate& update);

// Records a breach at `depth` (0 counts as 1, above 3 as 3) or, when one is
// recorded, deepens it by at least one step up to 3. A blank `text` keeps the
// recorded wording. `set_at` becomes `now`.
void record_breach(SoulMood& soul, std::uint8_t depth, std::string_view text, std::int64_t now);

}  // namespace orvane::character
