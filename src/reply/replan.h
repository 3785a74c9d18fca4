#pragma once
// After a chat in which she took up something new, the rest of her day
// follows: the gateway's planner is asked for items from the current hour
// on, they are merged into today's stored plan without touching what is
// past, done or an outing, and the companion window learns its clip.
//
// Threading: replan_after_chat blocks on the gateway; the reply round does
// not wait for it (the installed starter posts it to the runtime). The
// companion map is locked only for the presence snapshot; the plan is read
// and written by two Store calls, so a plan stored by another writer in
// between is replaced by the merged one.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "character/companion.h"
#include "character/persona.h"
#include "character/round_services.h"
#include "reply/round_effects.h"
#include "storage/records/day_plans.h"

namespace orvane::storage {
class Store;
}

namespace orvane::reply {

// Captured when the replan is started.
struct ReplanRequest {
    character::Persona persona;
    std::string event;  // the activity she just took up
    std::string day;    // local "%Y-%m-%d"
    std::uint32_t hour = 0;
};

// Keeps every item before `hour` and every "done" or "outing" item, puts
// the returned items from `hour` on after them, keeps the item under way
// when nothing returned starts at `hour`, and sorts stably by hour.
std::vector<storage::Intent> merge_replan(std::vector<storage::Intent> plan,
                                          const std::vector<storage::Intent>& returned, std::uint32_t hour);

// One replan; every failure is logged and leaves the plan as it was.
void replan_after_chat(const character::RoundServices& services, storage::Store& store,
                       character::CompanionStates& companions, const ReplanRequest& request);

// The persona a replan speaks as; none when the id names no persona.
using PersonaLookup = std::function<std::optional<character::Persona>(std::string_view persona_id)>;

// What install_replan_after_chat is given in the program: each call
// captures the date and hour and posts one replan to the services' runtime.
ReplanAfterChat replan_after_chat_starter(character::RoundServices services,
                                          std::shared_ptr<storage::Store> store,
                                          std::shared_ptr<character::CompanionStates> companions,
                                          PersonaLookup persona_of);

}  // namespace orvane::reply
