#pragma once
// The life loop: her heartbeat. A thread of its own sleeps 30 s, runs one
// pass of 25 steps over the active persona, and sleeps again, for the life
// of the process. Whatever needs the gateway or long work is posted to the
// async runtime as a task of its own and never awaited, so a slow model call
// never delays a pass.
//
// How a step plugs in: each step is a function `void(LifePass&)` named in
// LifeSteps. The pass runner owns the gates that decide whether a step runs
// at all (step 5 once per local day, step 6 on the first pass only, steps
// 19-21 while the drive system is on, the early end after step 23); a step
// owns every other condition of its own. Values one step hands to a later
// step of the same pass travel in LifePass; values kept from pass to pass
// in LifeLoopState.
//
// Threading: only the loop thread runs passes, so LifePass and LifeLoopState
// are touched by that thread alone and need no lock. Tasks never see either:
// they get copies of what they use and clones of the shared handles.
//
// Lock order inside the loop: the persona mutex, then the desktop stretch
// (frontmost state), then the Store's connection lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "character/companion.h"
#include "character/event_bus.h"
#include "character/persona.h"
#include "character/persona_state.h"
#include "character/round_services.h"
#include "life/desktop_context.h"
#include "platform/desktop_shell.h"
#include "platform/notifier.h"
#include "storage/records/trips.h"
#include "util/async_runtime.h"
#include "util/interruptible_sleep.h"
#include "util/result.h"

namespace orvane::storage {
class Store;
}

namespace orvane::reply {
struct PromiseRoundServices;
}

namespace orvane::life {

struct ExpressionPassInput;
class PromiseRoundsInFlight;
struct TripMoment;

// Runs one proactive-expression pass and answers whether it delivered an
// expression. Proactive expression is a layer above this one: the program
// installs its pass here at start-up. Called on a runtime thread.
using ExpressionPassRunner = std::function<bool(const ExpressionPassInput&)>;

// The shared handles of the running program that the steps use. Copied into
// the loop at start; the handles are shared with the rest of the program.
struct LifeServices {
    std::shared_ptr<storage::Store> store;
    std::shared_ptr<character::PersonaState> persona;
    std::shared_ptr<character::CompanionStates> companions;
    std::shared_ptr<expression::ExpressionHub> expression;
    // Background tasks (spawn_detached); tasks keep the runtime's lifetime
    // contract: they end with the program.
    std::shared_ptr<util::AsyncRuntime> runtime;
    // The gateway, the pages' events and the prompt context of her own
    // rounds; none in a program without a gateway (the rounds then do not run).
    std::shared_ptr<const character::RoundServices> rounds;
    // Windows by label and events to the pages; none without a desktop.
    platform::DesktopShell* shell = nullptr;
    // System notifications; none without a notification server.
    platform::Notifier* notifier = nullptr;
    // What the user has in front (its probe may find nothing).
    std::shared_ptr<DesktopContext> desktop = std::make_shared<DesktopContext>(nullptr);
    // True once the Store is open (read before the window follows her).
    std::shared_ptr<const std::atomic<bool>> store_ready;
    // A plan generation is running (set and cleared by its task).
    std::shared_ptr<std::atomic<bool>> plan_generation_running = std::make_shared<std::atomic<bool>>(false);
    // While on, the desktop window is hidden while she is away.
    std::shared_ptr<std::atomic<bool>> window_follow = std::make_shared<std::atomic<bool>>(false);
    // Step 24's hand-off; empty: no expression pass runs.
    ExpressionPassRunner run_expression_pass;
    // The promise fulfilment rounds (the tools' view of the program); none:
    // due promises wait. The rounds under way, so a slow one is not joined.
    std::shared_ptr<const reply::PromiseRoundServices> promise_rounds;
    std::shared_ptr<PromiseRoundsInFlight> promises_in_flight;  // made by the first promise step when none
    // Her trip posts go to her feed through this; empty until the moments
    // feed plugs in (the posts are then left out with a log line).
    std::function<util::Result<void, std::string>(const TripMoment&)> publish_trip_moment;
};

// Kept from pass to pass; the loop thread's alone.
struct LifeLoopState {
    // The last frontmost window ("app | title", or the app) and its full-screen state.
    std::string last_desktop_key;
    bool last_fullscreen = false;
    // The last published night state.
    bool working_late = false;
    bool recreational_late = false;
    // The local date ("%Y-%m-%d") of the pass that last ran step 5.
    std::string last_day;
    // Step 6 ran; its start-up event still waits for an expression pass.
    bool first_pass_done = false;
    bool startup_event_pending = false;
    // The mood and activity step's last activity.
    std::string last_activity_key;
    std::string last_activity_text;
    // Meta "trip_check_day" as start-up read it; the trip proposal keeps it.
    std::string trip_check_day;
    // When the last embedding back-fill started; start-up sets it an hour
    // back, so the first pass starts one.
    std::chrono::steady_clock::time_point backfill_started_at =
        std::chrono::steady_clock::now() - std::chrono::hours(1);
};

// One pass: what every step works with, and what one step hands to a later
// one. Created by the runner at the start of a pass, dropped at its end.
struct LifePass {
    LifeServices& services;
    LifeLoopState& state;

    // Unix seconds, read once by step 1 right after its probe (the runner
    // reads it before step 1 too, for a step 1 that finds no desktop).
    std::int64_t now = 0;
    // A copy of the active persona, taken after step 2; steps 3-25 serve
    // its id. Steps 1 and 2 must not use it.
    character::Persona persona;
    // The local date ("%Y-%m-%d") taken right before step 5; the daily keys
    // of the later steps use it.
    std::string today;

    // Step 13: she is away now, and the trip active now (also read by step 15).
    bool away = false;
    std::optional<storage::Trip> active_trip;
    // Step 15: her presence snapshot (step 24 reads its idle seconds) and
    // how full her life is (step 23 reads it).
    std::optional<character::Presence> presence;
    std::optional<float> life_richness;
    // Step 18: the drive system is on (off: steps 19-21 do not run), her
    // stored hunger and whether she is asleep (read by steps 20 and 21).
    bool drive_system_on = true;
    double hunger = 0;
    bool asleep = false;
    // Step 20 published a hunger urge (step 21 runs its round only then).
    bool hunger_urge = false;
    // Step 22 raised silence care: the time it read (step 24 hands it on).
    std::optional<std::int64_t> silence_care_at;
    // Step 23 stopped at its gate: the pass ends there.
    bool end_early = false;
};

using LifeStep = std::function<void(LifePass&)>;

// The 25 steps, in pass order.
struct LifeSteps {
    LifeStep update_desktop_context;      // 1
    LifeStep prune_ledgers;               // 2
    LifeStep update_night_state;          // 3
    LifeStep arrange_comfort_note;        // 4
    LifeStep prune_old_schedules;         // 5, once per local day
    LifeStep offer_startup_greeting;      // 6, first pass only
    LifeStep advance_trips;               // 7
    LifeStep process_due_promises;        // 8
    LifeStep process_user_events;         // 9
    LifeStep process_goals;               // 10
    LifeStep process_anchor_days;         // 11
    LifeStep start_background_scans;      // 12
    LifeStep update_outings_and_away;     // 13
    LifeStep trigger_day_plan;            // 14
    LifeStep mood_upkeep;                 // 15
    LifeStep economy_day;                 // 16
    LifeStep npc_invite_roll;             // 17
    LifeStep body;                        // 18
    LifeStep illness;                     // 19, drive system on
    LifeStep drives;                      // 20, drive system on
    LifeStep hunger_round;                // 21, drive system on
    LifeStep silence_care;                // 22
    LifeStep check_trip_proposal;         // 23, may end the pass
    LifeStep close_session_and_hand_off;  // 24
    LifeStep memory_maintenance;          // 25
};

// The program's steps.
LifeSteps default_life_steps();

// The state start-up builds: "trip_check_day" read from meta, the rest empty.
LifeLoopState initial_loop_state(storage::Store& store);

// One pass over the persona active now.
void run_life_pass(LifeServices& services, LifeLoopState& state, const LifeSteps& steps);

// Hands a task to the runtime and forgets it: the caller cannot wait for
// it, learn its result or cancel it. Without a runtime the task is dropped.
void spawn_detached(const LifeServices& services, util::AsyncRuntime::Task task);

// The loop thread. Passes start `period` after the previous one ended (the
// first `period` after start) and never overlap.
class LifeLoop {
public:
    static constexpr std::chrono::milliseconds kPassPeriod{30'000};

    LifeLoop(LifeServices services, LifeLoopState state, LifeSteps steps,
             std::chrono::milliseconds period = kPassPeriod);
    // stop().
    ~LifeLoop();
    LifeLoop(const LifeLoop&) = delete;
    LifeLoop& operator=(const LifeLoop&) = delete;

    // Cuts the sleep short; a pass under way runs to its end.
    void request_stop();
    // No pass runs and none will start.
    bool finished() const { return finished_.load(); }
    // request_stop(), then joins the thread. Idempotent; not from the loop
    // thread itself. A step may wait for the main thread (window calls):
    // a caller on the main thread lets its loop run until finished() first.
    void stop();

private:
    void body();

    LifeServices services_;
    LifeLoopState state_;
    LifeSteps steps_;
    std::chrono::milliseconds period_;
    util::InterruptibleSleep sleep_;
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

}  // namespace orvane::life
