#include "life/later_steps.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "character/mind/drive.h"
#include "life/background.h"
#include "life/body_steps.h"
#include "life/drive_steps.h"
#include "life/economy_day.h"
#include "life/expression_outlet.h"
#include "life/mood_upkeep.h"
#include "life/promise_steps.h"
#include "life/trips.h"
#include "platform/posix/paths.h"
#include "storage/store.h"

#include <mutex>

#include "character/companion.h"
#include "memory/maintenance.h"

namespace orvane::life {

namespace {

ExpressionOutlet outlet_of(const LifePass& pass) {
    return pass.services.expression ? bus_outlet(pass.services.expression) : ExpressionOutlet{};
}

TripServices trip_services(const LifePass& pass) {
    const LifeServices& services = pass.services;
    TripServices trips{services.rounds->events, services.notifier, *services.runtime,
                       services.store,          outlet_of(pass),   services.publish_trip_moment,
                       platform::resource_dir()};
    return trips;
}

}  // namespace

// step 4: the comfort note arranged in the small hours
void arrange_comfort_note(LifePass& pass) {
    arrange_comfort_note(*pass.services.store, pass.persona.id, pass.now,
                         NightFlags{pass.state.working_late, pass.state.recreational_late});
}

// step 7: trips depart and return, the recovery task
void advance_trips(LifePass& pass) {
    if (pass.services.rounds && pass.services.runtime) {
        advance_trips(trip_services(pass), pass.persona, pass.now);
    }
}

// step 8: promises due and expired, goal check-in reminders, anchor phase
void process_due_promises(LifePass& pass) {
    LifeServices& services = pass.services;
    if (!services.promise_rounds || !services.runtime) {
        return;  // no rounds in this program: the promises wait
    }
    if (!services.promises_in_flight) {
        services.promises_in_flight = std::make_shared<PromiseRoundsInFlight>();
    }
    process_due_promises(
        PromiseStepServices{*services.promise_rounds, *services.runtime, services.promises_in_flight},
        pass.now);
}

// step 9: user events dropped when overdue, woken when due
void process_user_events(LifePass& pass) {
    process_user_events(*pass.services.store, pass.persona.id, pass.now, outlet_of(pass));
}

// step 10: goal target days and broken streaks
void process_goals(LifePass& pass) {
    process_goals(*pass.services.store, pass.persona.id, pass.now, outlet_of(pass));
}

// step 11: scenario-anchor milestone days
void process_anchor_days(LifePass& pass) {
    process_anchor_days(*pass.services.store, pass.persona.id, pass.now, outlet_of(pass));
}

// step 12: the daily progress scan and the embedding back-fill
void start_background_scans(LifePass& pass) {
    const LifeServices& services = pass.services;
    if (services.rounds && services.runtime) {
        start_progress_scan(services.rounds->gateway, *services.runtime, services.store,
                            outlet_of(pass).user_progress, pass.persona.id, pass.now);
    }
    start_embedding_backfill(pass);
}

// step 15: mood upkeep, relationship reading, mood and activity switching
void mood_upkeep_step(LifePass& pass) {
    run_mood_upkeep(pass);
}

// step 16: the economy day
void economy_day_step(LifePass& pass) {
    economy_day_step(*pass.services.store, pass.persona, pass.now, outlet_of(pass));
}

// step 17: the friends' invitation roll, once a day
void npc_invite_roll_step(LifePass& pass) {
    if (pass.services.rounds) {
        (void)npc_roll_step(*pass.services.rounds, pass.services.store, pass.services.companions,
                            pass.persona,
                            pass.today);  // a started round reports through its own records
    }
}

// step 18: body, hunger and late nights; sets pass.drive_system_on
void body_step(LifePass& pass) {
    const BodyPass body = body_step(*pass.services.store, pass.persona, pass.now, pass.today);
    pass.drive_system_on = body.drives_enabled;
    pass.hunger = body.hunger;
    pass.asleep = body.asleep;
}

// step 19: illness roll and stages
void illness_step(LifePass& pass) {
    illness_step(*pass.services.store, pass.persona.id, pass.now, pass.today);
}

// step 20: drives and drive urges
void drive_step(LifePass& pass) {
    const auto urges = drive_step(character::default_drive_tunings(), pass.persona, pass.now, pass.hunger,
                                  pass.asleep, outlet_of(pass));
    pass.hunger_urge = std::any_of(urges.begin(), urges.end(), [](const character::FiredDrive& urge) {
        return urge.id == character::DriveId::Hunger;
    });
}

// step 21: the hunger decision round
void hunger_round_step(LifePass& pass) {
    if (!pass.hunger_urge || !pass.services.rounds) {
        return;
    }
    const BodyPass body{.drives_enabled = pass.drive_system_on, .asleep = pass.asleep, .hunger = pass.hunger};
    const std::vector<character::FiredDrive> urges{{pass.hunger / 100, character::DriveId::Hunger}};
    (void)hunger_round_step(*pass.services.rounds, pass.services.store, pass.services.companions,
                            pass.persona, body, urges, pass.today,
                            pass.now);  // how it started is logged by the round
}

// step 22: silence care
void silence_care_step(LifePass& pass) {
    const SilenceCare care = silence_care_step(*pass.services.store, pass.persona.id, outlet_of(pass));
    if (care.raised) {
        pass.silence_care_at = care.at;
    }
}

// step 23: the trip proposal, once a day; sets pass.end_early at its gates
void check_trip_proposal(LifePass& pass) {
    const LifeServices& services = pass.services;
    if (!services.rounds || !services.runtime) {
        return;
    }
    // Her mood and the user's silence as the mood step left them; until it
    // runs, as her live state shows them, with the richness a state without
    // a life profile has.
    TripMoodInputs mood;
    character::Presence presence;
    if (pass.presence) {
        presence = *pass.presence;
    } else {
        std::lock_guard lock(services.companions->mutex);
        presence = character::presence_snapshot(services.companions->state_for(pass.persona.id));
    }
    mood.shown_mood = presence.mood;
    mood.contact_secs = presence.idle_secs;
    if (pass.life_richness) {
        mood.life_richness = *pass.life_richness;
    }
    pass.end_early = !check_trip_proposal(trip_services(pass), *services.rounds, services.companions,
                                          pass.persona, pass.today, pass.active_trip.has_value(),
                                          pass.state.trip_check_day, mood, pass.now);
}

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
