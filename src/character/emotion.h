#pragma once
// Her emotional state: four slow dimensions, a pleasure-arousal-dominance
// triple, one note per dimension and the deeper soul mood.
//
// Plain values; copy freely. The stored document (meta "emotion_state_{}")
// is the authority; copies elsewhere are refreshed from it.

#include <cstdint>
#include <optional>
#include <string>

namespace orvane::character {

enum class SoulPhase : std::uint8_t { Normal, Refusing, Sarcastic, Vulnerable, Pouting, ColdWar };

// A bottom line the user crossed. depth: 1 a knot, 2 a deep crack, 3 heart-broken.
struct BreachState {
    std::uint8_t depth = 0;
    std::string what;
    std::int64_t set_at = 0;

    bool operator==(const BreachState&) const = default;
};

struct SoulMood {
    std::string facade;
    std::string desire;
    std::string secret_agenda;
    std::string somatic;
    std::string ledger;
    std::string unlock_key;
    SoulPhase phase = SoulPhase::Normal;
    bool unlocked = false;
    std::int64_t updated_at = 0;
    std::int64_t phase_set_at = 0;
    std::optional<BreachState> breach;

    bool operator==(const SoulMood&) const = default;
};

struct Pad {
    double v = 0.15;  // pleasure, -1..1
    double a = 0.35;  // arousal, 0..1
    double d = 0.0;   // dominance, -1..1

    bool operator==(const Pad&) const = default;
};

struct DimensionNote {
    std::string state;
    std::string effect;
    std::string why;
    std::int64_t updated_at = 0;  // 0: never set

    bool operator==(const DimensionNote&) const = default;
};

struct EmotionalState {
    float valence = 12;      // -100..100
    float patience = 60;     // 0..100
    float willingness = 75;  // 0..100
    float attitude = 0;      // -100..100
    std::string reason;
    SoulMood soul;
    Pad pad;
    DimensionNote valence_note;
    DimensionNote patience_note;
    DimensionNote willingness_note;
    DimensionNote attitude_note;
    std::int64_t updated_at = 0;

    bool operator==(const EmotionalState&) const = default;
};

// The resting state, stamped `now` (Unix seconds) in `updated_at` and in the
// soul mood's `updated_at`.
EmotionalState default_emotional_state(std::int64_t now);

}  // namespace orvane::character
