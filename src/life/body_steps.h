#pragma once
// The life loop's body steps: her body keeps time with the clock while the
// program runs (hunger while awake, the sleep debt of late nights), an
// illness now and then runs its course, and a hunger urge starts a decision
// round about eating. The records and the round are the character model's;
// these steps only drive them pass by pass.
//
// Threading: the life-loop thread; Store calls lock for themselves. The
// hunger round is a task of the async runtime that the pass never awaits.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "character/companion.h"
#include "character/hunger_round.h"
#include "character/mind/drive.h"
#include "character/persona.h"
#include "character/round_services.h"

namespace orvane::storage {
class Store;
}

namespace orvane::life {

// What the body step hands to the later steps of the pass.
struct BodyPass {
    bool drives_enabled = false;  // the drive switch; off: the hunger, illness and drive steps are skipped
    bool asleep = false;
    double hunger = 0;  // as just stored
};

// The day mark and late night, then the drive switch and, while it is on,
// her sleep and hunger.
BodyPass body_step(storage::Store& store, const character::Persona& persona, std::int64_t now,
                   std::string_view today);

// The illness moved through the time since the last step, then the day's
// infection roll.
void illness_step(storage::Store& store, std::string_view persona_id, std::int64_t now,
                  std::string_view today);

// A hunger urge of this pass may start the decision round (at most two
// counted a day, one more while hunger stands at 100).
character::HungerRoundStart hunger_round_step(const character::RoundServices& services,
                                              std::shared_ptr<storage::Store> store,
                                              std::shared_ptr<character::CompanionStates> companions,
                                              const character::Persona& persona, const BodyPass& body,
                                              const std::vector<character::FiredDrive>& urges,
                                              std::string_view today, std::int64_t now);

}  // namespace orvane::life
