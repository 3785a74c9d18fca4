#pragma once
// The promise fulfilment round: a promise she made has come due. She is
// told what she promised, where and how it came about and how to deliver
// (do it with tools first, then say so), runs the model loop with tools,
// delivers her final words as chat bubbles (or as one note while she blocks
// the user) and carries out what the tools recorded.
//
// The round marks the promise kept once something went out (her words, the
// fallback text or her tools' effects); a round that delivered nothing
// leaves it pending, so the life loop's promise step tries again on a later
// pass.
//
// She speaks as the promise's own persona: the round stores into that
// persona's session, so her words and her name must be that persona's too.
//
// Threading: blocks for the model loop and the pauses between bubbles; run
// each round on its own task of the async runtime. It does not take the
// chat reply's reading lock; several rounds may run at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "character/persona.h"
#include "reply/pacing.h"
#include "storage/records/goals.h"
#include "storage/records/promises.h"
#include "tools/query_tool.h"
#include "tools/registry.h"
#include "tools/tool.h"

namespace orvane::storage {
class Store;
}

namespace orvane::reply {

struct PromiseRoundServices {
    tools::ToolApp app;
    std::shared_ptr<storage::Store> store;
    // A copy of the active persona, taken under its lock.
    std::function<character::Persona()> active_persona;
    // The pauses between bubbles; the real sleep when empty.
    Sleep sleep;
    // The process's when null.
    const tools::ToolRegistry* registry = nullptr;
    const tools::QueryToolSet* queries = nullptr;
};

// How a round ended (for logs and tests). The promise is kept after
// Delivered and FallbackSent, and after Failed once a tool round ran;
// otherwise a Failed round leaves it pending.
enum class PromiseRoundEnd : std::uint8_t {
    Delivered,     // her words (or only her tools' effects) went out
    FallbackSent,  // the first request failed; the promise's own text was sent
    Failed,        // a request failed; nothing (more) was delivered
    Cancelled,     // the model produced nothing: the promise is cancelled
};

// What the goal block says of the goal: its streak (none: not a daily
// check-in goal, or the streak could not be read) and, for a goal with a
// target time, the whole days left.
struct GoalReminder {
    storage::Goal goal;
    std::optional<int> streak;
    std::optional<std::int64_t> days_left;
};

// The goal block of a goal's promise, from what was read of the goal.
std::string promise_goal_block(const GoalReminder& reminder);

// The fulfilment instruction; `goal_block` empty for a promise without a goal.
std::string promise_instruction(const storage::Promise& promise, std::string_view goal_block, bool blocked);

PromiseRoundEnd run_promise_fulfilment(const PromiseRoundServices& services, const storage::Promise& promise);

}  // namespace orvane::reply
