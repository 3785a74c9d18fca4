#pragma once
// One model turn of a reply round: what the round gathered becomes one POST
// of "/v1/chat", and the model's answer comes back as its trimmed text and
// its tool calls as JSON text. The only place that talks to "/v1/chat".
//
// The body carries no tool list and no model choice: the gateway decides
// which model answers and which tools it is offered.
//
// Threading: request_chat_turn blocks for the gateway request, so call it
// on a task of the async runtime; it holds no lock and only reads its
// inputs. last_chat_answer_at is one process-wide atomic.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/gateway.h"
#include "reply/context_records.h"
#include "util/result.h"

namespace orvane::reply {

// What one turn sends. The references live for the call.
struct ChatTurnRequest {
    std::string_view persona_id;
    const ContextFacts& facts;
    // The round's model messages so far, in reading order, sent unchanged.
    const std::vector<nlohmann::json>& history;
    std::vector<std::int64_t> unread_ids;  // sent only in batch mode
    std::string message;                   // the round's own text for this turn
    std::string perception;
    std::string note_block;
    std::optional<std::string> quote;
    bool note_scene = false;  // scene "note" instead of "chat"
    bool batch = false;       // answers unread messages already in the history
};

struct ChatTurn {
    std::string text;        // the answer's "content", trimmed; empty without a string "content"
    std::string tool_calls;  // the answer's "tool_calls" array as compact JSON; empty without one
};

struct ChatTurnError {
    std::string text;      // gateway_error_text of the failure
    std::string log_text;  // gateway_error_log_text of it: for log lines and job failures
    bool quota_exhausted = false;
    bool unreachable = false;  // gateway::is_unreachable of the failure
};

// The body of a turn, `now` as "now_ts". Pure.
nlohmann::json chat_turn_body(const ChatTurnRequest& request, std::int64_t now);

// What the answer says, whatever its shape. Pure.
ChatTurn read_chat_answer(const nlohmann::json& answer);

// Posts the turn. On success records the time in last_chat_answer_at and
// logs "[chat] ← /v1/chat ..."; a failure is logged at warning level and
// changes nothing else. No retry.
util::Result<ChatTurn, ChatTurnError> request_chat_turn(gateway::GatewayContext& gateway,
                                                        const ChatTurnRequest& request);

// Unix seconds of the last successful turn; 0 before the first.
std::int64_t last_chat_answer_at();

}  // namespace orvane::reply
