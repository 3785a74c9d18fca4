#pragma once
// Stand-in model tools for the tool-call plumbing: action tools and query
// tools with real names whose arguments are plain JSON, which record every
// call and answer from what their arguments ask for.
//
// Arguments understood (all optional):
//   "invalid": true   parse_args refuses the call
//   "fail": true      the call fails (its failure text is "{name} 失败")
//   "picture": "..."  the outcome carries that picture
//   "answer": "..."   a query tool answers with this text; a query tool
//                     called with "silent": true gives no answer
// An action outcome's text is "{name} 完成 {arguments as compact JSON}".
//
// Threading: the log is thread-safe; the tools are stateless apart from it.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/catalog.h"
#include "tools/query_tool.h"
#include "tools/registry.h"
#include "tools/tool.h"
#include "util/result.h"

namespace orvane::test {

struct RecordedToolCall {
    std::string tool;
    nlohmann::json arguments;
};

class ToolCallLog {
public:
    void record(std::string_view tool, const nlohmann::json& arguments) {
        std::lock_guard lock(mutex_);
        calls_.push_back(RecordedToolCall{std::string(tool), arguments});
    }
    std::vector<RecordedToolCall> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<std::string> tool_names() const {
        std::vector<std::string> names;
        for (const auto& call : calls()) {
            names.push_back(call.tool);
        }
        return names;
    }

private:
    mutable std::mutex mutex_;
    std::vector<RecordedToolCall> calls_;
};

class RecordingActionTool final : public tools::TypedTool<nlohmann::json> {
public:
    RecordingActionTool(std::string name, std::shared_ptr<ToolCallLog> log)
        : name_(std::move(name)), log_(std::move(log)) {}

    std::string_view name() const override { return name_; }
    nlohmann::ordered_json catalog_entry() const override {
        return tools::function_entry(name_, "stand-in",
                                     tools::object_schema(nlohmann::ordered_json::object(), {}));
    }

protected:
    util::Result<nlohmann::json, std::string> parse(const nlohmann::json& arguments) const override {
        if (arguments.is_object() && arguments.value("invalid", false)) {
            return std::unexpected(std::string("invalid"));
        }
        return arguments;
    }
    tools::ToolResult run(const nlohmann::json& arguments, const tools::ToolContext& /*context*/,
                          tools::RoundEffects& /*effects*/) const override {
        log_->record(name_, arguments);
        if (arguments.is_object() && arguments.value("fail", false)) {
            return std::unexpected(name_ + " 失败");
        }
        tools::ToolOutcome outcome{name_ + " 完成 " + arguments.dump(), std::nullopt};
        if (arguments.is_object() && arguments.contains("picture")) {
            outcome.picture = arguments["picture"].get<std::string>();
        }
        return outcome;
    }

private:
    std::string name_;
    std::shared_ptr<ToolCallLog> log_;
};

class RecordingQueryTool final : public tools::QueryTool {
public:
    RecordingQueryTool(std::string name, std::shared_ptr<ToolCallLog> log)
        : name_(std::move(name)), log_(std::move(log)) {}

    std::string_view name() const override { return name_; }
    std::optional<tools::QueryReply> answer(const nlohmann::json& arguments,
                                            const tools::QueryContext& /*context*/) const override {
        log_->record(name_, arguments);
        if (arguments.is_object() && arguments.value("silent", false)) {
            return std::nullopt;
        }
        tools::QueryReply reply{name_ + " 答", std::nullopt};
        if (auto text = tools::text_arg(arguments, "answer")) {
            reply.text = *text;
        }
        reply.image = tools::text_arg(arguments, "picture");
        return reply;
    }
    nlohmann::ordered_json catalog_entry() const override {
        return tools::function_entry(name_, "stand-in",
                                     tools::object_schema(nlohmann::ordered_json::object(), {}));
    }

private:
    std::string name_;
    std::shared_ptr<ToolCallLog> log_;
};

// Recording action tools of these names, in this order.
inline tools::ToolRegistry recording_registry(const std::shared_ptr<ToolCallLog>& log,
                                              const std::vector<std::string_view>& names) {
    std::vector<std::shared_ptr<const tools::ModelTool>> made;
    for (std::string_view name : names) {
        made.push_back(std::make_shared<RecordingActionTool>(std::string(name), log));
    }
    return tools::ToolRegistry(std::move(made));
}

// All 28 action tools, recording, in registry order.
inline tools::ToolRegistry full_recording_registry(const std::shared_ptr<ToolCallLog>& log) {
    return recording_registry(log, {tools::kActionToolNames.begin(), tools::kActionToolNames.end()});
}

inline tools::QueryToolSet recording_queries(const std::shared_ptr<ToolCallLog>& log,
                                             const std::vector<std::string_view>& names) {
    std::vector<std::shared_ptr<const tools::QueryTool>> made;
    for (std::string_view name : names) {
        made.push_back(std::make_shared<RecordingQueryTool>(std::string(name), log));
    }
    return tools::QueryToolSet(std::move(made));
}

}  // namespace orvane::test
