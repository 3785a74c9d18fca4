#include "reply/tool_calls.h"

#include <deque>
#include <map>
#include <utility>

namespace orvane::reply {

namespace {

struct CallParts {
    std::optional<std::string> id;
    std::string name;
    nlohmann::json arguments;  // null when absent or not JSON
};

std::string string_member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) {
        return {};
    }
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

CallParts call_parts(const nlohmann::json& element) {
    CallParts parts;
    if (!element.is_object()) {
        return parts;
    }
    if (auto id = element.find("id"); id != element.end() && id->is_string()) {
        parts.id = id->get<std::string>();
    }
    if (auto function = element.find("function"); function != element.end()) {
        parts.name = string_member(*function, "name");
        const std::string arguments = string_member(*function, "arguments");
        parts.arguments = nlohmann::json::parse(arguments, nullptr, false);
        if (parts.arguments.is_discarded()) {
            parts.arguments = nullptr;
        }
    }
    return parts;
}

nlohmann::json parse_call_array(std::string_view text) {
    nlohmann::json calls = nlohmann::json::parse(text, nullptr, false);
    return calls.is_array() ? calls : nlohmann::json::array();
}

}  // namespace

tools::ActionCalls parse_tool_calls(std::string_view tool_calls_text, const tools::ToolRegistry& registry) {
    tools::ActionCalls calls;
    for (const nlohmann::json& element : parse_call_array(tool_calls_text)) {
        CallParts parts = call_parts(element);
        const tools::ModelTool* tool = registry.find(parts.name);
        if (tool == nullptr) {
            continue;
        }
        auto args = tool->parse_args(parts.arguments);
        if (!args) {
            continue;
        }
        calls.insert_or_assign(std::string(tool->name()), std::move(*args));
    }
    return calls;
}

std::vector<QueryAnswer> run_tool_calls(std::string_view tool_calls_text, const tools::ToolApp& app,
                                        storage::Store& store, const character::Persona& persona,
                                        const tools::QueryToolSet& queries) {
    std::vector<QueryAnswer> answers;
    const nlohmann::json calls = parse_call_array(tool_calls_text);
    const tools::QueryContext context{app, store, persona};
    for (std::size_t index = 0; index < calls.size(); ++index) {
        CallParts parts = call_parts(calls[index]);
        std::string id = parts.id.value_or(std::string(kIdlessCallId));
        if (!tools::is_query_tool_name(parts.name)) {
            answers.push_back(QueryAnswer{index, std::move(id), std::string(kNotAQueryText), std::nullopt});
            continue;
        }
        // A query tool not built yet answers nothing, so the model hears it did not run.
        const tools::QueryTool* tool = queries.find(parts.name);
        if (tool == nullptr) {
            continue;
        }
        if (auto reply = tool->answer(parts.arguments, context)) {
            answers.push_back(
                QueryAnswer{index, std::move(id), std::move(reply->text), std::move(reply->image)});
        }
    }
    return answers;
}

void append_tool_results(std::vector<nlohmann::json>& messages, const nlohmann::json& tool_calls,
                         const std::vector<QueryAnswer>& query_answers,
                         const std::vector<tools::ActionResult>& action_results,
                         const tools::ToolRegistry& registry) {
    if (!tool_calls.is_array()) {
        return;
    }
    std::map<std::string, std::deque<const tools::ActionResult*>, std::less<>> by_tool;
    for (const tools::ActionResult& result : action_results) {
        by_tool[result.tool].push_back(&result);
    }
    std::map<std::size_t, const QueryAnswer*> by_position;
    for (const QueryAnswer& answer : query_answers) {
        by_position.emplace(answer.call_index, &answer);
    }

    for (std::size_t index = 0; index < tool_calls.size(); ++index) {
        const CallParts parts = call_parts(tool_calls[index]);
        std::string text;
        std::optional<std::string> picture;
        if (registry.find(parts.name) != nullptr || tools::is_action_tool_name(parts.name)) {
            auto queue = by_tool.find(parts.name);
            if (queue != by_tool.end() && !queue->second.empty()) {
                text = queue->second.front()->text;
                picture = queue->second.front()->picture;
                queue->second.pop_front();
            } else {
                text = kActionNotRunText;
            }
        } else if (auto answer = by_position.find(index); answer != by_position.end()) {
            text = answer->second->text;
            picture = answer->second->image;
        } else {
            text = kQueryUnansweredText;
        }

        messages.push_back({{"role", "tool"},
                            {"tool_call_id", parts.id.value_or(std::string(kIdlessCallId))},
                            {"content", std::move(text)}});
        if (picture) {
            nlohmann::json parts_json = nlohmann::json::array();
            parts_json.push_back({{"type", "text"}, {"text", std::string(kToolPictureText)}});
            parts_json.push_back({{"type", "image_url"}, {"image_url", {{"url", *picture}}}});
            messages.push_back({{"role", "user"}, {"content", std::move(parts_json)}});
        }
    }
}

}  // namespace orvane::reply
