#pragma once
// What a reply round does with one answer's tool calls between two model
// turns, in this order: parse_tool_calls reads the action calls into typed
// payloads; run_tool_calls answers the query calls; the action calls run
// (tools::run_action_tools); append_tool_results then gives every call of
// the answer exactly one tool-result message, so the next turn never sees
// an unanswered call.
//
// Query answers are paired with their calls by position in the array, not
// by id, so an id-less call or two calls sharing an id each get their own
// answer. Tool messages carry the call's id, "call" when it has none.
//
// Nothing here fails: bad JSON, missing members and wrong types degrade to
// defaults. Plain functions on the round's own data; the registries they
// read are built once and shared.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "character/persona.h"
#include "tools/query_tool.h"
#include "tools/registry.h"
#include "tools/tool.h"

namespace orvane::storage {
class Store;
}

namespace orvane::reply {

inline constexpr std::string_view kActionNotRunText = "该动作参数不合法，未执行。";
inline constexpr std::string_view kQueryUnansweredText = "该查询参数不合法，未执行。";
inline constexpr std::string_view kNotAQueryText = "已完成。";
inline constexpr std::string_view kToolPictureText = "（工具返回的图片）";
inline constexpr std::string_view kIdlessCallId = "call";

// One answer of the query step.
struct QueryAnswer {
    std::size_t call_index = 0;  // position of the call in the tool_calls array
    std::string call_id;         // the call's id, "call" when it has none
    std::string text;
    std::optional<std::string> image;  // a data URL
};

// The action calls of an answer: for each call to a registry tool whose
// arguments its parse_args accepts, the payload under the tool's name; a
// later call of the same name replaces an earlier one. Arguments that are
// not JSON reach parse_args as null.
tools::ActionCalls parse_tool_calls(std::string_view tool_calls_text,
                                    const tools::ToolRegistry& registry = tools::tool_registry());

// Answers the calls in order: a query tool's call by that tool (no answer
// when it gives none, or when its tool is not built yet); any other name
// "已完成。". Never fails; a malformed text gives no answers.
std::vector<QueryAnswer> run_tool_calls(std::string_view tool_calls_text, const tools::ToolApp& app,
                                        storage::Store& store, const character::Persona& persona,
                                        const tools::QueryToolSet& queries = tools::query_tools());

// Appends one {"role": "tool", "tool_call_id", "content"} per element of
// `tool_calls` (nothing when it is not an array), each followed by a user
// message with the picture when its result has one. An action tool's call
// takes the next result of that tool in run order, else "该动作参数不合法，
// 未执行。" (a tool not built yet included); any other call the query answer
// at its position, else "该查询参数不合法，未执行。".
void append_tool_results(std::vector<nlohmann::json>& messages, const nlohmann::json& tool_calls,
                         const std::vector<QueryAnswer>& query_answers,
                         const std::vector<tools::ActionResult>& action_results,
                         const tools::ToolRegistry& registry = tools::tool_registry());

}  // namespace orvane::reply
