#pragma once
// The life loop's steps of her drives and her people: the daily roll of
// whether a friend invites her, her four drives rising into urges, and the
// care she shows when the user fell silent after a worrying message.
//
// Threading: the life-loop thread. The drive levels' mutex is taken inside
// DriveState for the step alone; the invitation round is a task of the
// async runtime that the pass never awaits.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "character/companion.h"
#include "character/mind/drive.h"
#include "character/persona.h"
#include "character/round_services.h"
#include "life/expression_outlet.h"

namespace orvane::storage {
class Store;
}

namespace orvane::life {

// Once per persona and local date: with probability 0.25 an invitation
// round runs as a task. True when one started.
bool npc_roll_step(const character::RoundServices& services, std::shared_ptr<storage::Store> store,
                   std::shared_ptr<character::CompanionStates> companions, const character::Persona& persona,
                   std::string_view today);

// One pass of her drives: the urges told to proactive expression (a hunger
// urge while asleep neither logged nor told), returned for the hunger round.
std::vector<character::FiredDrive> drive_step(character::DriveState& drives,
                                              const character::Persona& persona, std::int64_t now,
                                              double hunger, bool asleep, const ExpressionOutlet& outlet);

// "concern_cared_{persona}": created_at of the user message whose silence was answered last.
std::string concern_cared_key(std::string_view persona_id);

// The topic of a worrying message: "health" before "conflict"; none for neither.
std::optional<std::string_view> silence_topic(std::string_view content);

struct SilenceCare {
    bool raised = false;  // a concern went to proactive expression
    std::int64_t at = 0;  // the time the step read
};

// The user's newest chat message spoke of feeling ill (silent 90 minutes
// since) or of a quarrel (180): a concern for the expression pass, raised on
// every pass until the pass has answered it, never while she blocks the user.
SilenceCare silence_care_step(storage::Store& store, std::string_view persona_id,
                              const ExpressionOutlet& outlet);

}  // namespace orvane::life
