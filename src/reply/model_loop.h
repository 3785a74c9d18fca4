#pragma once
// The model loop of a reply round with tools: at most 10 requests; an answer
// that calls tools has its text said first (unless she blocks the user), its
// query and action tools run and their results go back in the next request;
// an answer without tool calls, an end_turn call, or a mutter-only answer
// once something was said ends it. The chat reply and the promise round run
// it; each decides itself what a failure means (the result says which
// request failed) and delivers the final text its own way.
//
// Threading: blocks for every request and tool in turn, on the caller's
// task; nothing of a loop runs in parallel.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "reply/context_records.h"
#include "reply/model_turn.h"
#include "reply/pacing.h"
#include "tools/query_tool.h"
#include "tools/registry.h"
#include "tools/tool.h"

namespace orvane::reply {

inline constexpr std::size_t kMaxModelRequests = 10;

// The loop's own log lines, which name the round they belong to.
struct LoopLogLines {
    // "{failure_head}(round {index}): {error}" at warning level.
    std::string failure_head = "[read] 网关失败";
    // "{mutter_only_tag} mutter-only 轮：正文已先发，不回炉，loop 收口".
    std::string mutter_only_tag = "[read]";
    // "{end_turn_tag} end_turn 收工：本轮工具已执行完，不再回喂".
    std::string end_turn_tag = "[read]";
};

struct ModelLoopInput {
    // What the tools see: the app, the store, the speaking persona (her id
    // goes to the gateway, her name titles notifications), the presence,
    // the session, the block, and message_time as the bubbles' created_at
    // (none: the time of storing). `round` is set per request.
    tools::ToolContext tools;
    // The persona whose records and events the said text belongs to (the
    // promise round speaks as the active persona for another one's promise).
    std::string persona_id;
    ContextFacts facts;
    // The history the first request sends; each tool round appends to it.
    std::vector<nlohmann::json> messages;
    // The round's own text of each turn (the chat round's scene line); in
    // batch mode it only marks the turn as one with a scene.
    std::string message;
    bool batch = false;  // the chat reply's unread batch is in the history
    LoopLogLines logs;
    Sleep sleep;
    // The process's when null.
    const tools::ToolRegistry* registry = nullptr;
    const tools::QueryToolSet* queries = nullptr;
};

struct ModelLoopResult {
    // The first request failed: nothing below is set.
    std::optional<ChatTurnError> first_failure;
    // A later request failed: the rest holds the last successful answer.
    std::optional<ChatTurnError> later_failure;
    std::size_t requests = 0;     // requests made, failed ones included
    std::size_t tool_rounds = 0;  // answers whose tools ran
    std::string last_text;
    std::string last_tool_calls;
    // Everything said ahead of the tools, rounds joined with "\n".
    std::string said_text;
    std::size_t action_count = 0;  // action-tool results over all rounds
    tools::RoundEffects effects;
    // The "text" of the first mutter call of the last answer, trimmed; none
    // when absent or blank.
    std::optional<std::string> mutter_text;
    // The last text cleaned, empty when it repeats the said text.
    std::string final_text;

    // Neither a final text, nor anything said ahead, nor any action.
    bool produced_nothing() const { return final_text.empty() && said_text.empty() && action_count == 0; }
};

ModelLoopResult run_model_loop(ModelLoopInput input);

}  // namespace orvane::reply
