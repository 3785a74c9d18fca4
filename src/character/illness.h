#pragma once
// Now and then she falls ill: a daily roll (likelier after a late night)
// starts an incubation, the illness breaks out, runs its course - shorter
// with the user's care, worse when she pushes through work - and heals, then
// 45 days pass before another roll can take effect.
//
// The record is stored as JSON under meta "illness_state_{persona}". Every
// load-change-save holds the persona's state lock (persona_locks.h), the lock
// of the emotional state and the body, so the life loop's step, the care of a
// chat round and pushing through a work never overwrite one another.
//
// Reading never fails (absent or unreadable: healthy); store failures are
// ignored. Any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::storage {
class Store;
}

namespace orvane::character {

enum class IllnessStage : std::uint8_t { None, Incubating, Active, Recovering };

// "none" ... "recovering" (stored); "None" ... "Recovering" (logs).
std::string_view illness_stage_name(IllnessStage stage);
std::string_view illness_stage_debug_name(IllnessStage stage);

struct IllnessState {
    IllnessStage stage = IllnessStage::None;
    float severity = 0;  // 0..1
    std::int64_t infected_at = 0;
    std::int64_t stage_since = 0;
    std::string kind_desc;
    std::uint32_t care_count = 0;
    std::string last_worked_through_day;  // "%Y-%m-%d"; empty: never
    double incubation_hours = 0;
    double onset_jitter = 0;
    double course_with_care_days = 0;
    double course_no_care_days = 0;
    double recovery_hours = 0;
    std::optional<std::uint8_t> last_noted_band;

    bool operator==(const IllnessState&) const = default;
};

enum class IllnessClass : std::uint8_t { Gut, ColdFever, Allergy, Other };

enum class TransitionCause : std::uint8_t { Onset, Peak, CourseEnd, Cured, BandNote };

struct IllnessTransition {
    std::string text;
    IllnessStage from = IllnessStage::None;
    IllnessStage to = IllnessStage::None;
    TransitionCause cause = TransitionCause::BandNote;

    bool operator==(const IllnessTransition&) const = default;
};

std::string illness_meta_key(std::string_view persona_id);
std::string illness_tick_meta_key(std::string_view persona_id);
std::string illness_roll_meta_key(std::string_view day, std::string_view persona_id);
std::string illness_last_end_meta_key(std::string_view persona_id);

// Compact JSON in field order.
std::string illness_state_json(const IllnessState& state);
// None when it does not read (a required field missing, an unknown stage ...).
std::optional<IllnessState> parse_illness_state(std::string_view text);

IllnessState load_illness_state(storage::Store& store, std::string_view persona_id);
void save_illness_state(storage::Store& store, std::string_view persona_id, const IllnessState& state);

// 2 when recovering above 0.75, else 1 from 0.4, else 0.
std::uint8_t severity_band(float severity, IllnessStage stage);
IllnessClass illness_kind_class(std::string_view kind);

// Notes a change of band: updates last_noted_band and, when a band had been
// noted before, appends the band note.
void illness_feeling_text(IllnessState& state, std::vector<IllnessTransition>& transitions);

// True when no cure is recorded or more than 45 days have passed since.
bool illness_cooldown_over(storage::Store& store, std::string_view persona_id, std::int64_t now);

// The life loop's step, every pass while the body simulation is on: moves the
// illness through the time since the last step (at most 72 hours, 8
// segments). Returns the transitions it made.
std::vector<IllnessTransition> advance_illness(storage::Store& store, std::string_view persona_id,
                                               std::int64_t now);

// Once a day: may start an incubation. True when she was infected.
bool roll_illness(storage::Store& store, std::string_view persona_id, std::string_view today,
                  std::int64_t now);

// The user's care reached her: while active or recovering, care_count + 1 and
// severity - 0.1 with its events. True when it took effect.
bool receive_illness_care(storage::Store& store, std::string_view persona_id);

// She pushed through work while active: severity + 0.15, at most once a day.
// True when it took effect.
bool push_through_illness(storage::Store& store, std::string_view persona_id, std::string_view today);

// The "【身体此刻】" block while active or recovering; empty otherwise.
std::string illness_state_block(const IllnessState& state, int local_hour);

}  // namespace orvane::character
