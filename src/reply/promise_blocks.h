#pragma once
// Her promises and the goals she keeps up with the user, as prompt lines and
// as the "【约定与承诺】" and "【你们的共同目标】" blocks of the persona context.
//
// Never fails: a store error empties only the list it feeds. Any thread; the
// Store locks per query.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "reply/context_records.h"

namespace orvane::reply {

// A pending promise due more than this far ahead goes to the later list.
inline constexpr std::int64_t kNearPromiseSecs = 604'800;
inline constexpr std::int64_t kPendingPromiseLimit = 12;
inline constexpr std::int64_t kKeptPromiseLimit = 6;
inline constexpr std::size_t kGoalNoteChars = 80;

struct PromiseLists {
    std::vector<std::string> near;  // due within 7 days
    std::vector<std::string> far;   // due later
    std::vector<std::string> kept;  // kept within the last 7 days, newest first
};

PromiseLists promise_lists(const PersonaContextInput& input);

// "{%m月%d日 %H:%M} 已兑现：{text}" of her promises kept in the last 7 days.
std::vector<std::string> kept_promise_lines(std::string_view persona_id, storage::Store& store);

// The text with "【约定与承诺】" appended: the advice of the scene, the
// pending promises and the kept ones. Added even without any promise.
std::string append_promises_block(const PersonaContextInput& input, std::string text);

// One line per active goal, oldest first.
std::vector<std::string> goal_lines(const PersonaContextInput& input);

// The text with "【你们的共同目标】" appended; unchanged without goals.
std::string append_goals_block(const PersonaContextInput& input, std::string text);

}  // namespace orvane::reply
