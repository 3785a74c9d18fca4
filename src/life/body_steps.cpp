#include "life/body_steps.h"

#include <string>

#include "character/body.h"
#include "character/illness.h"
#include "life/schedule.h"
#include "storage/store.h"
#include "storage/store_plans.h"

namespace orvane::life {

BodyPass body_step(storage::Store& store, const character::Persona& persona, std::int64_t now,
                   std::string_view today) {
    character::record_body_day(store, persona, today, now);
    BodyPass pass;
    pass.drives_enabled = character::refresh_drive_system_switch(store);
    if (!pass.drives_enabled) {
        return pass;
    }
    const auto seconds = character::local_seconds_of_day(now);
    const std::uint32_t hour = seconds ? static_cast<std::uint32_t>(*seconds / 3600) : 12U;
    const std::uint32_t wake = persona.sleep_window ? persona.sleep_window->end_hour : 7U;
    character::PlanSleep plan;
    if (auto today_plan = store.plans().get_schedule_day(persona.id, today)) {
        if (auto slot = storage::current_slot(*today_plan, hour)) {
            plan.current_slot_asleep = slot->intent.sleep;
        }
    }
    if (!plan.current_slot_asleep) {
        plan.asleep_by_plan = asleep_by_plan(store, persona.id, today, hour, wake);
    }
    const auto [asleep, hunger] = character::advance_hunger(store, persona, today, now, plan);
    pass.asleep = asleep;
    pass.hunger = hunger;
    return pass;
}

void illness_step(storage::Store& store, std::string_view persona_id, std::int64_t now,
                  std::string_view today) {
    // Both record their own events and log lines; what they return is for tests.
    (void)character::advance_illness(store, persona_id, now);
    (void)character::roll_illness(store, persona_id, today, now);
}

character::HungerRoundStart hunger_round_step(const character::RoundServices& services,
                                              std::shared_ptr<storage::Store> store,
                                              std::shared_ptr<character::CompanionStates> companions,
                                              const character::Persona& persona, const BodyPass& body,
                                              const std::vector<character::FiredDrive>& urges,
                                              std::string_view today, std::int64_t now) {
    return character::start_hunger_round_if_due(services, std::move(store), std::move(companions), persona,
                                                character::HungerPass{.drives_enabled = body.drives_enabled,
                                                                      .fired = urges,
                                                                      .asleep = body.asleep,
                                                                      .hunger = body.hunger,
                                                                      .day = std::string(today),
                                                                      .now = now});
}

}  // namespace orvane::life
