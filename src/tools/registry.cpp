#include "tools/registry.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace orvane::tools {

namespace {

struct ToolSlot {
    std::string_view name;
    ToolFactory make = nullptr;
};

// One slot per action tool, in registry order. A family fills its slots
// with its factories; an empty slot keeps its tool out until then.
constexpr std::array<ToolSlot, kActionToolNames.size()> kToolSlots = {{
    // 1
    {"take_photo", nullptr},
    // 2
    {"change_avatar", nullptr},
    // 3
    {"send_redpacket", nullptr},
    // 4
    {"send_sticker", nullptr},
    // 5
    {"send_voice", nullptr},
    // 6
    {"post_moment", nullptr},
    // 7
    {"claim_redpacket", nullptr},
    // 8
    {"write_note", nullptr},
    // 9
    {"use_asset", nullptr},
    // 10
    {"block_user", nullptr},
    // 11
    {"unblock_user", nullptr},
    // 12
    {"quote", nullptr},
    // 13
    {"set_timer", nullptr},
    // 14
    {"feel_event", nullptr},
    // 15
    {"set_soul_mood", nullptr},
    // 16
    {"do_action", nullptr},
    // 17
    {"set_plan", nullptr},
    // 18
    {"finish_outing", nullptr},
    // 19
    {"finish_activity", nullptr},
    // 20
    {"spend", make_spend_tool},
    // 21
    {"take_commission", make_take_commission_tool},
    // 22
    {"update_work", make_update_work_tool},
    // 23
    {"set_condition", nullptr},
    // 24
    {"set_goal", nullptr},
    // 25
    {"goal_checkin", nullptr},
    // 26
    {"goal_status", nullptr},
    // 27
    {"list_timer", nullptr},
    // 28
    {"cancel_timer", nullptr},
}};

constexpr bool slots_follow_names() {
    for (std::size_t i = 0; i < kToolSlots.size(); ++i) {
        if (kToolSlots[i].name != kActionToolNames[i]) {
            return false;
        }
    }
    return true;
}
static_assert(slots_follow_names(), "the slots must list the action tools in registry order");

}  // namespace

bool is_action_tool_name(std::string_view name) {
    return std::find(kActionToolNames.begin(), kActionToolNames.end(), name) != kActionToolNames.end();
}

std::string payload_mismatch_text(std::string_view tool_name) {
    return fmt::format("内部错误：{} 载荷类型不匹配", tool_name);
}

ToolRegistry::ToolRegistry(std::vector<std::shared_ptr<const ModelTool>> tools) : tools_(std::move(tools)) {}

const ModelTool* ToolRegistry::find(std::string_view name) const {
    for (const auto& tool : tools_) {
        if (tool->name() == name) {
            return tool.get();
        }
    }
    return nullptr;
}

ToolRegistry build_tool_registry() {
    std::vector<std::shared_ptr<const ModelTool>> tools;
    for (const ToolSlot& slot : kToolSlots) {
        if (slot.make == nullptr) {
            continue;
        }
        std::shared_ptr<const ModelTool> tool = slot.make();
        if (tool == nullptr || tool->name() != slot.name) {
            spdlog::error("[tools] 工具槽位 {} 的实现名字不符，未登记", slot.name);
            continue;
        }
        tools.push_back(std::move(tool));
    }
    return ToolRegistry(std::move(tools));
}

const ToolRegistry& tool_registry() {
    static const ToolRegistry registry = build_tool_registry();
    return registry;
}

std::vector<ActionResult> run_action_tools(ActionCalls calls, const ToolContext& context,
                                           RoundEffects& effects, const ToolRegistry& registry) {
    std::vector<ActionResult> results;
    bool block_user_ran = false;
    for (const auto& tool : registry.tools()) {
        const std::string_view name = tool->name();
        if (name == "unblock_user" && block_user_ran) {
            continue;
        }
        auto found = calls.find(std::string(name));
        if (found == calls.end()) {
            continue;
        }
        ToolArgs args = std::move(found->second);
        calls.erase(found);
        ToolResult outcome = tool->call(args, context, effects);
        if (name == "block_user") {
            block_user_ran = true;
        }
        if (outcome) {
            results.push_back(
                ActionResult{std::string(name), std::move(outcome->text), std::move(outcome->picture)});
        } else {
            results.push_back(ActionResult{std::string(name), std::move(outcome.error()), std::nullopt});
        }
    }
    return results;
}

}  // namespace orvane::tools
