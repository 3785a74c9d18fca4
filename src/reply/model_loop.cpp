#include "reply/model_loop.h"

#include <utility>

#include <spdlog/spdlog.h>

#include "reply/text_cleanup.h"
#include "reply/tool_calls.h"
#include "reply/tool_round_text.h"
#include "storage/store.h"
#include "util/reply_text.h"
#include "util/textutil.h"

namespace orvane::reply {

namespace {

using nlohmann::json;

bool answer_has_no_tools(std::string_view tool_calls) {
    return util::trim_white_space(tool_calls).empty() || tool_calls == "null" || tool_calls == "[]";
}

std::string call_name(const json& call) {
    if (!call.is_object()) {
        return {};
    }
    auto function = call.find("function");
    if (function == call.end() || !function->is_object()) {
        return {};
    }
    auto name = function->find("name");
    return name != function->end() && name->is_string() ? name->get<std::string>() : std::string();
}

bool calls_end_turn(const json& calls) {
    if (!calls.is_array()) {
        return false;
    }
    for (const json& call : calls) {
        if (call_name(call) == "end_turn") {
            return true;
        }
    }
    return false;
}

std::optional<std::string> mutter_text_of(std::string_view tool_calls) {
    const json calls = json::parse(tool_calls, nullptr, false);
    if (!calls.is_array()) {
        return std::nullopt;
    }
    for (const json& call : calls) {
        if (call_name(call) != "mutter") {
            continue;
        }
        // The first mutter call decides, even when its arguments say nothing.
        const json& arguments =
            call["function"].contains("arguments") ? call["function"]["arguments"] : json();
        if (!arguments.is_string()) {
            return std::nullopt;
        }
        const json parsed = json::parse(arguments.get<std::string>(), nullptr, false);
        if (!parsed.is_object() || !parsed.contains("text") || !parsed["text"].is_string()) {
            return std::nullopt;
        }
        std::string text(util::trim_white_space(parsed["text"].get<std::string>()));
        if (text.empty()) {
            return std::nullopt;
        }
        return text;
    }
    return std::nullopt;
}

}  // namespace

ModelLoopResult run_model_loop(ModelLoopInput input) {
    ModelLoopResult result;
    const tools::ToolRegistry& registry =
        input.registry != nullptr ? *input.registry : tools::tool_registry();
    const tools::QueryToolSet& queries = input.queries != nullptr ? *input.queries : tools::query_tools();
    tools::ToolContext& context = input.tools;
    storage::Store& store = *context.store;
    const SayTarget say{context.app, store, input.persona_id, context.persona.name, context.session_id};

    for (std::size_t index = 0; index < kMaxModelRequests; ++index) {
        context.round = index;
        context.max_rounds = kMaxModelRequests;
        const ChatTurnRequest request{.persona_id = context.persona.id,
                                      .facts = input.facts,
                                      .history = input.messages,
                                      .message = input.message,
                                      .batch = input.batch};
        auto turn = request_chat_turn(context.app.gateway, request);
        ++result.requests;
        if (!turn) {
            spdlog::warn("{}(round {}): {}", input.logs.failure_head, index, turn.error().log_text);
            if (index == 0) {
                result.first_failure = std::move(turn.error());
                return result;
            }
            result.later_failure = std::move(turn.error());
            break;
        }
        result.last_text = std::move(turn->text);
        result.last_tool_calls = std::move(turn->tool_calls);
        const std::string& tool_calls = result.last_tool_calls;
        if (answer_has_no_tools(tool_calls)) {
            break;
        }
        if (util::is_mutter_only(tool_calls) && !result.said_text.empty()) {
            spdlog::info("{} mutter-only 轮：正文已先发，不回炉，loop 收口", input.logs.mutter_only_tag);
            break;
        }
        if (!context.blocked) {
            const std::string shown =
                send_tool_round_text(say, result.last_text, context.message_time, input.sleep);
            if (!shown.empty()) {
                if (!result.said_text.empty()) {
                    result.said_text += '\n';
                }
                result.said_text += shown;
            }
        }
        tools::ActionCalls calls = parse_tool_calls(tool_calls, registry);
        const std::vector<QueryAnswer> answers =
            run_tool_calls(tool_calls, context.app, store, context.persona, queries);
        const std::vector<tools::ActionResult> actions =
            tools::run_action_tools(std::move(calls), context, result.effects, registry);
        result.action_count += actions.size();
        ++result.tool_rounds;

        json parsed_calls = json::parse(tool_calls, nullptr, false);
        if (calls_end_turn(parsed_calls)) {
            spdlog::info("{} end_turn 收工：本轮工具已执行完，不再回喂", input.logs.end_turn_tag);
            break;
        }
        if (parsed_calls.is_discarded()) {
            parsed_calls = json::array();
        }
        input.messages.push_back(
            json{{"role", "assistant"}, {"content", result.last_text}, {"tool_calls", parsed_calls}});
        append_tool_results(input.messages, parsed_calls, answers, actions, registry);
    }

    result.mutter_text = mutter_text_of(result.last_tool_calls);
    result.final_text = drop_repeated_final_text(clean_model_text(result.last_text), result.said_text);
    return result;
}

}  // namespace orvane::reply
