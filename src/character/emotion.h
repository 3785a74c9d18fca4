#pragma once
// Her emotional state: four slow dimensions, a pleasure-arousal-dominance
// triple, one note per dimension and the deeper soul mood.
//
// Plain values; copy freely. The stored document (meta "emotion_state_{}")
// is the authority; copies elsewhere are refreshed from it. Every reader goes
// through load_emotion_state, which lets the elapsed time act on the state and
// writes the result back; every change is load, change, save under the
// persona's state lock (update_emotion_state does all three).
//
// Pure functions run on any thread. The Store functions take the persona's
// lock (character/persona_locks.h) and then lock the Store per call.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::storage {
class Store;
}

namespace orvane::character {

enum class SoulPhase : std::uint8_t { Normal, Refusing, Sarcastic, Vulnerable, Pouting, ColdWar };

// "Normal" ... "ColdWar": the stored names.
std::string_view soul_phase_name(SoulPhase phase);
std::optional<SoulPhase> soul_phase_from_name(std::string_view name);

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

// A classification of willingness, worst last; the names are what logs show.
enum class WillingnessTier : std::uint8_t { Normal, Tight, Cold, Angry, Reject };

WillingnessTier willingness_tier(float willingness);
// "Normal" ... "Reject".
std::string_view willingness_tier_name(WillingnessTier tier);

// True when state, effect and why are all blank (white space only).
bool is_empty_note(const DimensionNote& note);

// Clamps valence and attitude to -100..100, patience and willingness to 0..100.
void clamp_dimensions(EmotionalState& state);

// Lets the time up to `now` act on the state: drift of the dimensions and the
// triple toward their resting values (once a minute has passed), expiry of
// notes older than a day, and ageing of the soul mood (phase limits, fading).
void apply_elapsed_time(EmotionalState& state, std::int64_t now);

// ---- Stored form ---------------------------------------------------------

std::string emotion_meta_key(std::string_view persona_id);

// Compact JSON, keys in field order, phases by their stored names. Text that
// is not valid UTF-8 is written with U+FFFD in its place.
std::string emotion_state_json(const EmotionalState& state);

// The stored document, or none when it does not read: bad JSON, a missing
// valence, patience, willingness, attitude or updated_at, a value of the wrong
// type, an unknown phase name, a pad without all of v, a and d, a repeated
// key, or text after the document.
std::optional<EmotionalState> parse_emotion_state(std::string_view text);

// The persona's state after the time step up to now, which it has also
// stored. An absent or unreadable document gives the default state, stored at
// once. Never fails; a failed read counts as absent, a failed write is dropped.
EmotionalState load_emotion_state(storage::Store& store, std::string_view persona_id);

// Writes the state under "emotion_state_{persona}"; a failure is dropped.
// Callers that changed a loaded state hold the persona's lock from the load
// to here, or use update_emotion_state.
void save_emotion_state(const EmotionalState& state, storage::Store& store, std::string_view persona_id);

// Load, `change`, save, all under the persona's lock, so a concurrent update
// of the same persona is never lost. Returns the saved state. `change` must
// not take another persona's lock.
EmotionalState update_emotion_state(storage::Store& store, std::string_view persona_id,
                                    const std::function<void(EmotionalState&)>& change);

}  // namespace orvane::character
