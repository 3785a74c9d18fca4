#pragma once
// The express request: what the pass found (ExpressSituation), the body
// posted to "/v1/express", the `express` and `stay_silent` tool schemas,
// and the reading of the answer. One request per call, never retried; the
// pass makes its re-asks as separate calls.
//
// Threading: any thread; request_expression blocks on the gateway and holds
// no lock meanwhile.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "expression/decision.h"
#include "expression/event_bus.h"
#include "gateway/gateway.h"
#include "util/result.h"

namespace orvane::expression {

// Why a channel is limited or closed, in this order.
struct ChannelBlock {
    enum class Kind : std::uint8_t {
        Blocked,
        Away,
        UserAbsent,
        Unanswered,      // value: the unanswered streak
        CareUnanswered,  // value: the unanswered streak
        Cooldown,        // value: seconds left
        BudgetSpent,
        NoteQuotaSpent,
        Angry,
        ForcedElsewhere,
    };
    Kind kind = Kind::Blocked;
    std::int64_t value = 0;

    bool operator==(const ChannelBlock&) const = default;
};

// The text the model reads for the block.
std::string render_block(const ChannelBlock& block);

struct ChannelStatus {
    ExpressChannel channel = ExpressChannel::Ambient;
    std::vector<ChannelBlock> blocks;
    bool available = true;  // blocks is empty

    bool operator==(const ChannelStatus&) const = default;
};

struct ExpressSituation {
    std::vector<MaterialItem> material;
    std::vector<ChannelStatus> channels;
    std::string mood;
    std::string directive;
    float budget_left = 0;
    bool dnd = false;
    bool away = false;
    bool user_present = false;
    bool concern_is_health = false;
    std::optional<ExpressChannel> force_channel;
};

// The available channels of the situation, in its order.
std::vector<ExpressChannel> available_channels(const ExpressSituation& situation);

struct Reprompt {
    enum class Kind : std::uint8_t { ParseError, ExecError };
    Kind kind = Kind::ParseError;
    std::vector<std::string> errors;
    std::string prev_channel;  // ExecError only
    std::string prev_text;     // ExecError only
};

struct ExpressRequest {
    std::string level = "express";
    std::string persona_id;  // without a leading "human_"
    std::string scene = "proactive";
    std::string scene_facts;
    std::string person_name;
    ExpressSituation situation;
    std::vector<std::string> thoughts;
    bool can_followup = false;
    std::string time_anchor;
    std::string force_speak_channel;
    std::string review_material;
    std::optional<Reprompt> reprompt;
    nlohmann::ordered_json tools = nlohmann::ordered_json::array();
};

struct ExpressReply {
    std::string text;
    std::string tool_calls;  // compact JSON text of the calls; empty for none
};

// "{}秒前" below 60 s, "{}分钟前" below an hour, else "{}小时前".
std::string age_text(std::uint64_t age_secs);

// The body posted to "/v1/express".
nlohmann::json express_request_body(const ExpressRequest& request);

// [`express`, `stay_silent`]; express's channel enumeration is exactly
// `channels`, in their order.
nlohmann::ordered_json express_tool_schema(std::span<const ExpressChannel> channels);

// Posts the body; a failed post is logged at warning level and fails with
// the gateway error's user text, an answer without "ok": true with its
// "error" or "主动表达失败（服务端未返回结果）".
util::Result<ExpressReply, std::string> request_expression(gateway::GatewayContext& gateway,
                                                           const ExpressRequest& request);

// The reading of an answer, for the parts that need no gateway.
util::Result<ExpressReply, std::string> read_express_answer(const nlohmann::json& answer);

}  // namespace orvane::expression
