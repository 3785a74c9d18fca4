#pragma once
// What she actually does, activity by activity: the day's runs (start,
// middle and end, each with a line of its own and a small mood effect), the
// step that compares the plan's current slot with the open run, and the
// three model rounds through the gateway that give a run its words.
//
// The runs of a day live in meta "activity_runs_{persona}_{day}" as one JSON
// list. Every writer (the step, each round) loads, changes and saves the
// whole list under the persona's state lock, so concurrent tasks never lose
// each other's changes. A round in flight is registered by (persona, run
// start, phase): the step starts no second round of a phase while one runs,
// and it marks the run (middle due, ended) when it starts the round, so a
// slow gateway does not make later passes start the same round again.
//
// Threading: every function may run on any thread; the step and the rounds
// run as runtime tasks and block on the gateway.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "character/event_bus.h"
#include "character/persona.h"
#include "character/round_services.h"
#include "storage/records/activity_runs.h"
#include "storage/records/day_plans.h"

namespace orvane::storage {
class Store;
}

namespace orvane::life {

struct LifePass;

enum class ActivityOutcome : std::uint8_t { Blocker, Progress, Done, SmallWin, Fumble };

// "blocker", "progress", "done", "small_win", "fumble".
std::string_view activity_outcome_word(ActivityOutcome outcome);
// "Blocker" ... "Fumble", for logs.
std::string_view activity_outcome_name(ActivityOutcome outcome);

using storage::activity_runs_json;
using storage::ActivityRun;
using storage::Checkpoint;
using storage::load_activity_runs;
using storage::parse_activity_runs;
using storage::save_activity_runs;

// Loads the day's list, lets `change` edit it and saves it (only when
// `change` answers true), all under the persona's state lock.
void update_activity_runs(storage::Store& store, std::string_view persona_id, std::string_view day,
                          const std::function<bool(std::vector<ActivityRun>&)>& change);

// The smallest start hour of any item later than `hour`.
std::optional<std::uint32_t> next_slot_hour(std::span<const storage::Intent> plan, std::uint32_t hour);
// (elapsed seconds, progress in [0, 1]).
std::pair<std::int64_t, double> activity_progress(std::int64_t started_at, std::optional<std::uint32_t> next,
                                                  std::int64_t now);
// Commits the start of a run 180 s old or older, in place.
void commit_run_start(storage::Store& store, std::string_view persona_id, ActivityRun& run, std::int64_t now);
// For a start round that answers after the commit: its pending words fill
// the committed start entry (once) and its eagerness lifts her mood.
void late_start_answered(storage::Store& store, std::string_view persona_id, ActivityRun& run);
// Her mood after a round's outcome (Progress leaves it).
void settle_activity_mood(storage::Store& store, std::string_view persona_id, ActivityOutcome outcome,
                          std::string_view text);

// Whether the text, its ASCII letters lower-cased, contains one of the words.
bool contains_any_word(std::string_view text, std::initializer_list<std::string_view> words);
// A meal's price in cents: 1,500 to 4,500 in steps of 10, from one draw.
std::int64_t meal_cost_cents();

// What she eats in a "kitchen_cook" or "dining_eat" slot at the local hour.
std::string scheduled_meal_text(std::string_view clip, int hour);
// What she ate out, by the local hour of the run's start.
std::string eating_out_text(std::int64_t started_at);

// What the step and its rounds run with; copied into every task.
struct ActivityServices {
    std::shared_ptr<const character::RoundServices> rounds;
    std::shared_ptr<storage::Store> store;
    std::shared_ptr<character::CompanionStates> companions;
    std::shared_ptr<expression::ExpressionHub> expression;
};

// The step: ends, goes on with or starts runs against today's plan at
// `hour`, publishes meal invitations and serves scheduled meals; spawns the
// rounds on the runtime of `services.rounds`.
void run_activity_step(const ActivityServices& services, const character::Persona& persona,
                       const std::vector<storage::Intent>& plan, std::uint32_t hour, std::int64_t now);

// For the mood-upkeep step of the pass: spawns one activity step task for
// the pass's persona with today's plan. Does nothing without gateway rounds.
void spawn_activity_step(LifePass& pass);

// ---- the rounds ----

// The JSON object in a model's answer text, also with prose around it.
std::optional<nlohmann::json> extract_json_object(std::string_view text);

struct RoundAnswer {
    std::string detail;
    bool noteworthy = false;
    std::optional<ActivityOutcome> outcome;
};
RoundAnswer parse_round_answer(std::string_view text);

// The prompt prefix of the rounds: the persona context and its time anchor.
std::string activity_prompt_prefix(const ActivityServices& services, const character::Persona& persona,
                                   std::int64_t now);

void run_activity_start(const ActivityServices& services, const character::Persona& persona, std::string day,
                        std::string slot_text, bool out, std::int64_t started_at);
void run_activity_mid(const ActivityServices& services, const character::Persona& persona, std::string day,
                      std::int64_t started_at, std::string intent_text, std::string previous,
                      std::int64_t at);
void run_activity_end(const ActivityServices& services, const character::Persona& persona, std::string day,
                      ActivityRun run);

// Whether a round of `phase` for the run that started at `started_at` is under way.
bool activity_round_in_flight(std::string_view persona_id, std::int64_t started_at, std::string_view phase);

}  // namespace orvane::life
