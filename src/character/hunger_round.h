#pragma once
// The hunger decision round: when the hunger drive fires she does not simply
// eat; the model decides in her voice whether she eats now or puts it off,
// and she mutters the decision as a speech bubble. Eating orders a takeaway
// that fits the hour and pays for it.
//
// The life loop runs the start conditions after its drive step; the round
// itself is a task of the async runtime, so the pass never waits for the
// gateway. At most two rounds a day are counted ("body_meal_decisions_..."),
// one more whenever hunger stands at 100.
//
// Threading: any thread. The companion-state map is locked only for the
// presence snapshot; every Store call locks the connection for itself.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "character/companion.h"
#include "character/mind/drive.h"
#include "character/persona.h"
#include "character/round_services.h"

namespace orvane::storage {
class Store;
}

namespace orvane::character {

// Trims white space, strips opening quotes and brackets from the start and
// closing ones from the end, trims again and keeps the first `max_chars`
// characters; the fallback when nothing is left.
std::string clean_decision_text(std::string_view text, std::string_view fallback, std::size_t max_chars);

struct HungerDecision {
    bool eat = false;
    std::string mutter;
};

// The model's answer read: the earlier of "[eat]" and "[skip]" (any case)
// decides; without either she does not eat and mutters the first line.
HungerDecision read_hunger_decision(std::string_view answer);

// The takeaway for the local hour ("外卖点了午饭" ...).
std::string_view meal_for_hour(std::uint32_t hour);
// 15.00 to 45.00 yuan in steps of 10 cents for u in [0, 1].
std::int64_t meal_cost_cents(double u);

enum class HungerRoundStart : std::uint8_t {
    NotDue,      // the drive did not fire, she sleeps, or the switch is off
    RecentMeal,  // a meal of the last 4 hours and hunger below 100
    QuotaSpent,  // two counted rounds today and hunger below 100
    Counted,     // started and counted
    Exception,   // started uncounted: hunger 100 with the quota spent, or the count not writable
};

// What the life loop hands over after its drive step.
struct HungerPass {
    bool drives_enabled = false;
    std::vector<FiredDrive> fired;
    bool asleep = false;
    double hunger = 0;  // as the body step has just stored it
    std::string day;    // the pass's local date, "%Y-%m-%d"
    std::int64_t now = 0;
};

// The start conditions; a started round writes the day's count before this
// returns and runs as its own task.
HungerRoundStart start_hunger_round_if_due(const RoundServices& services,
                                           std::shared_ptr<storage::Store> store,
                                           std::shared_ptr<CompanionStates> companions,
                                           const Persona& persona, const HungerPass& pass);

// Starts the round as a task of the async runtime; the task keeps the store,
// the map and a copy of the persona alive until it ends.
void spawn_hunger_round(const RoundServices& services, std::shared_ptr<storage::Store> store,
                        std::shared_ptr<CompanionStates> companions, const Persona& persona, std::string day,
                        bool counted);

// The round as one call (what the task runs). A round that was counted gives
// its count back when it ends without asking the model or the call fails.
void hunger_round(const RoundServices& services, storage::Store& store, CompanionStates& companions,
                  const Persona& persona, std::string_view day, bool counted);

}  // namespace orvane::character
