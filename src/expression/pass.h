#pragma once
// One expression pass: whether she says something of her own accord right
// now and, if so, carrying it out. It drains the event bus, goes through its
// gates (sleep, plan, a chat just ended, the last deliberation, real
// material), builds the situation against the ledger, asks the gateway,
// re-asks where the answer is unusable, guards against repeating herself,
// executes the decision and records it.
//
// Threading: a task of the async runtime, started by the life loop after
// each of its passes. Passes never overlap: the hub's running flag is taken
// at the start and a pass that finds it taken ends at once; it is released
// on every way out. Blocks on the gateway and on the bubbles' timers.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "character/persona.h"
#include "expression/event_bus.h"
#include "expression/executor.h"

namespace orvane::expression {

// What the life loop hands each pass.
struct PassTrigger {
    bool away = false;          // she is out (a trip or an outing)
    bool dnd = false;           // the user is in full screen or do-not-disturb
    bool user_present = false;  // the user's idle time is below 300 s
    // The user's idle time from the input devices; none when it cannot be read.
    std::optional<std::int64_t> idle_secs;
};

struct PassServices {
    ExpressionServices expression;
    std::shared_ptr<ExpressionHub> hub;
};

// True when an expression was executed. Never fails: a failure ends the pass.
bool run_expression_pass(const PassServices& services, const character::Persona& persona,
                         const PassTrigger& trigger);

}  // namespace orvane::expression
