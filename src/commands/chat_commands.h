#pragma once
// The chat command: a user's text message taken in the way a phone receives
// it. Her answer comes later, from the read it schedules.
//
// Threading: runs as a task of the async runtime; several may overlap. Takes
// the companion map's mutex (and the drive table's inside it) briefly and no
// lock across a Store call.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "character/companion.h"
#include "character/persona.h"
#include "commands/dispatcher.h"
#include "expression/event_bus.h"
#include "storage/store.h"

namespace orvane::commands {

// {"user_id", "pending": true}, {"rejected": true, "reason"} while she blocks
// the user, or the failure text. `expression` null: the ledger is not told.
CommandResult receive_user_message(storage::Store& store, character::CompanionStates& companions,
                                   const character::Persona& active,
                                   const expression::ExpressionHub* expression, const std::string& message,
                                   const std::optional<std::string>& persona_id,
                                   const std::optional<nlohmann::json>& quote);

}  // namespace orvane::commands
