#include "life/later_steps.h"

#include "life/background.h"

#include <mutex>

#include "character/companion.h"
#include "memory/maintenance.h"

namespace orvane::life {

// step 4: the comfort note arranged in the small hours
void arrange_comfort_note(LifePass& /*pass*/) {}

// step 7: trips depart and return, the recovery task
void advance_trips(LifePass& /*pass*/) {}

// step 8: promises due and expired, goal check-in reminders, anchor phase
void process_due_promises(LifePass& /*pass*/) {}

// step 9: user events dropped when overdue, woken when due
void process_user_events(LifePass& /*pass*/) {}

// step 10: goal target days and broken streaks
void process_goals(LifePass& /*pass*/) {}

// step 11: scenario-anchor milestone days
void process_anchor_days(LifePass& /*pass*/) {}

// step 12: the daily progress scan and the embedding back-fill
void start_background_scans(LifePass& pass) {
    start_embedding_backfill(pass);
}

// step 15: mood upkeep, relationship reading, mood and activity switching
void mood_upkeep_step(LifePass& /*pass*/) {}

// step 16: the economy day
void economy_day_step(LifePass& /*pass*/) {}

// step 17: the friends' invitation roll, once a day
void npc_invite_roll_step(LifePass& /*pass*/) {}

// step 18: body, hunger and late nights; sets pass.drive_system_on
void body_step(LifePass& /*pass*/) {}

// step 19: illness roll and stages
void illness_step(LifePass& /*pass*/) {}

// step 20: drives and drive urges
void drive_step(LifePass& /*pass*/) {}

// step 21: the hunger decision round
void hunger_round_step(LifePass& /*pass*/) {}

// step 22: silence care
void silence_care_step(LifePass& /*pass*/) {}

// step 23: the trip proposal, once a day; sets pass.end_early at its gates
void check_trip_proposal(LifePass& /*pass*/) {}

// step 25: memory maintenance scheduling and profile decay
void memory_maintenance_step(LifePass& pass) {
    const LifeServices& services = pass.services;
    double idle_secs = 0;
    if (pass.presence) {
        idle_secs = pass.presence->idle_secs;
    } else if (services.companions) {
        std::lock_guard lock(services.companions->mutex);
        idle_secs = character::presence_snapshot(services.companions->state_for(pass.persona.id)).idle_secs;
    }
    memory::schedule_memory_maintenance(
        *services.store, pass.persona, idle_secs, [&services](memory::DistillBatch batch) {
            if (!services.rounds) {
                // No gateway in this program: the batch is dropped and its marks stay.
                memory::maintenance_in_flight().store(false, std::memory_order_release);
                return;
            }
            spawn_detached(services,
                           [rounds = services.rounds, store = services.store, batch = std::move(batch)] {
                               memory::run_memory_maintenance(rounds->gateway, *store, batch);
                           });
        });
}

}  // namespace orvane::life
