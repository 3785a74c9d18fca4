#pragma once
// The expression ledger's side of a user's answer: when the user writes, her
// proactive messages count as answered. The rest of the ledger (budget,
// cooldowns, back-off per intent) comes with the expression pass.
//
// Threading: any thread; each Store call locks for itself.

#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::storage {
class Store;
}

namespace orvane::expression {

// "{prefix}_{persona id}" for the four keys a user's answer clears.
std::string unanswered_streak_key(std::string_view persona_id);
std::string backoff_until_key(std::string_view persona_id);
std::string backoff_mode_key(std::string_view persona_id);
std::string unanswered_intents_key(std::string_view persona_id);

// The user answered: streak and back-off cleared (a failed write is skipped
// and the next still made), and the persona's oldest unanswered expression
// marked answered at `now` (a failure is logged).
void on_user_replied(storage::Store& store, std::string_view persona_id, std::int64_t now);

}  // namespace orvane::expression
