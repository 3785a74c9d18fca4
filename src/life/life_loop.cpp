#include "life/life_loop.h"

#include <spdlog/spdlog.h>

#include <exception>
#include <utility>

#include "life/day_plan.h"
#include "life/expression_hand_off.h"
#include "life/later_steps.h"
#include "life/pruning.h"
#include "storage/store.h"
#include "storage/store_meta.h"
#include "util/clock.h"
#include "util/local_dates.h"

namespace orvane::life {

LifeSteps default_life_steps() {
    LifeSteps steps;
    steps.update_desktop_context = update_desktop_context;
    steps.prune_ledgers = prune_ledgers;
    steps.update_night_state = update_night_state;
    steps.arrange_comfort_note = arrange_comfort_note;
    steps.prune_old_schedules = prune_old_schedules;
    steps.offer_startup_greeting = offer_startup_greeting;
    steps.advance_trips = advance_trips;
    steps.process_due_promises = process_due_promises;
    steps.process_user_events = process_user_events;
    steps.process_goals = process_goals;
    steps.process_anchor_days = process_anchor_days;
    steps.start_background_scans = start_background_scans;
    steps.update_outings_and_away = update_outings_and_away;
    steps.trigger_day_plan = trigger_day_plan;
    steps.mood_upkeep = mood_upkeep_step;
    steps.economy_day = economy_day_step;
    steps.npc_invite_roll = npc_invite_roll_step;
    steps.body = body_step;
    steps.illness = illness_step;
    steps.drives = drive_step;
    steps.hunger_round = hunger_round_step;
    steps.silence_care = silence_care_step;
    steps.check_trip_proposal = check_trip_proposal;
    steps.close_session_and_hand_off = close_session_and_hand_off;
    steps.memory_maintenance = memory_maintenance_step;
    return steps;
}

LifeLoopState initial_loop_state(storage::Store& store) {
    LifeLoopState state;
    state.trip_check_day = store.meta().get_meta("trip_check_day").value_or("");
    return state;
}

void run_life_pass(LifeServices& services, LifeLoopState& state, const LifeSteps& steps) {
    LifePass pass{services, state};
    pass.now = util::now_secs();
    steps.update_desktop_context(pass);
    steps.prune_ledgers(pass);
    {
        std::lock_guard lock(services.persona->mutex);
        pass.persona = services.persona->persona;
    }
    steps.update_night_state(pass);
    steps.arrange_comfort_note(pass);
    pass.today = util::local_date_string(util::now_secs());
    // Gates are written before the gated work, so a failing step is not
    // repeated until the gate opens again.
    if (pass.today != state.last_day) {
        state.last_day = pass.today;
        steps.prune_old_schedules(pass);
    }
    if (!state.first_pass_done) {
        state.first_pass_done = true;
        steps.offer_startup_greeting(pass);
    }
    steps.advance_trips(pass);
    steps.process_due_promises(pass);
    steps.process_user_events(pass);
    steps.process_goals(pass);
    steps.process_anchor_days(pass);
    steps.start_background_scans(pass);
    steps.update_outings_and_away(pass);
    steps.trigger_day_plan(pass);
    steps.mood_upkeep(pass);
    steps.economy_day(pass);
    steps.npc_invite_roll(pass);
    steps.body(pass);
    if (pass.drive_system_on) {
        steps.illness(pass);
        steps.drives(pass);
        steps.hunger_round(pass);
    }
    steps.silence_care(pass);
    steps.check_trip_proposal(pass);
    if (pass.end_early) {
        return;
    }
    steps.close_session_and_hand_off(pass);
    steps.memory_maintenance(pass);
}

void spawn_detached(const LifeServices& services, util::AsyncRuntime::Task task) {
    if (services.runtime) {
        services.runtime->post(std::move(task));
    }
}

LifeLoop::LifeLoop(LifeServices services, LifeLoopState state, LifeSteps steps,
                   std::chrono::milliseconds period)
    : services_(std::move(services)), state_(std::move(state)), steps_(std::move(steps)), period_(period) {
    thread_ = std::thread([this] { body(); });
}

LifeLoop::~LifeLoop() {
    stop();
}

void LifeLoop::request_stop() {
    sleep_.interrupt();
}

void LifeLoop::stop() {
    request_stop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void LifeLoop::body() {
    while (true) {
        sleep_.sleep(period_);
        if (sleep_.interrupted()) {
            finished_.store(true);
            return;
        }
        // One failing pass must not end her life for the rest of the run.
        try {
            run_life_pass(services_, state_, steps_);
        } catch (const std::exception& error) {
            spdlog::error("[life] 生活循环本轮异常: {}", error.what());
        } catch (...) {
            spdlog::error("[life] 生活循环本轮异常: {}", "unknown");
        }
    }
}

}  // namespace orvane::life
