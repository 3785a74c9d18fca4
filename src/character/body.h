#pragma once
// Her body: hunger that grows over waking hours, meals (paid from her account
// when she has one), and the sleep debt of late nights that a normal day wipes.
//
// The record is stored as JSON under meta "body_state_{persona}". Every
// load-change-save here holds the persona's state lock (persona_locks.h), the
// same lock as the emotional state and illness, so a meal saved by a chat or
// activity task is never overwritten by the life loop's body step.
//
// Reading never fails (absent or unreadable: the default state); store and
// serialisation failures are ignored. Any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "character/companion.h"
#include "character/persona.h"

namespace orvane::storage {
class Store;
}

namespace orvane::character {

struct BodyState {
    double hunger = 0;  // 0 just ate .. 100 starving
    std::optional<std::int64_t> last_meal_ts;
    double sleep_debt = 0;  // hours, 0..6
    std::optional<std::int64_t> last_tick_ts;
    std::optional<std::string> last_late_day;  // "%Y-%m-%d"
    std::optional<std::string> last_seen_day;

    bool operator==(const BodyState&) const = default;
};

std::string body_meta_key(std::string_view persona_id);
// "body_late_night_{date}_{persona}" and "body_meal_decisions_{date}_{persona}".
std::string late_night_meta_key(std::string_view day, std::string_view persona_id);
std::string meal_decisions_meta_key(std::string_view day, std::string_view persona_id);

// Compact JSON in field order, null for an absent value.
std::string body_state_json(const BodyState& state);
// Object or six-element array; none when it does not read.
std::optional<BodyState> parse_body_state(std::string_view text);

BodyState load_body_state(storage::Store& store, std::string_view persona_id);
void save_body_state(storage::Store& store, std::string_view persona_id, const BodyState& state);

// A new day: a day after one without a late night wipes up to 8 hours of debt.
void start_body_day(BodyState& state, std::string_view today);

// What today's plan says about sleep, worked out by the caller that holds the
// plan: the sleep flag of the current slot (none without plan or slot), and
// the plan's own answer for the hours outside her sleep window.
struct PlanSleep {
    std::optional<bool> current_slot_asleep;
    bool asleep_by_plan = false;
};

// Whether she sleeps at the local hour: the plan's current slot first, then
// her sleep window (23 to 7 by default), then the plan.
bool is_asleep(const Persona& persona, int local_hour, const PlanSleep& plan);

// First half of the body step, every pass: the day mark and, in the late
// window with a chat message of the last 10 minutes, the late night of the
// date once (debt + 1.5, at most 6; event "late_night").
void record_body_day(storage::Store& store, const Persona& persona, std::string_view today, std::int64_t now);

// Second half, while the body simulation is on: hunger grows 12 per waking
// hour (at most 72 hours counted, capped at 100) and not at all asleep.
// Returns (asleep, hunger).
std::pair<bool, double> advance_hunger(storage::Store& store, const Persona& persona, std::string_view today,
                                       std::int64_t now, const PlanSleep& plan = {});

// Eats (pays "meal" with at least 1 cent when she has an economic profile) and
// returns the outcome text; an unpaid meal changes nothing.
std::string eat_meal(storage::Store& store, const Persona& persona, std::string_view meal,
                     std::int64_t cost_cents);

// The day's count of hunger decision rounds; 0 when absent or unreadable.
std::uint32_t meal_decisions_today(storage::Store& store, std::string_view persona_id, std::string_view day);
// Gives one counted round back (never below 0).
void refund_meal_decision(std::string_view persona_id, std::string_view day, storage::Store& store);

// "【身体此刻】" block of the chat prompt; empty without a readable record.
std::string body_state_block(storage::Store& store, std::string_view persona_id, std::int64_t now);

// Her activity text at home: the current slot's text when the caller has one,
// else by the hour.
std::string sleep_state_phrase(const std::optional<std::string>& current_slot_text, int local_hour,
                               Mood mood);

// The local hour and seconds of the day of a Unix time; none when unreadable.
std::optional<int> local_seconds_of_day(std::int64_t t);

}  // namespace orvane::character
