#include "tools/registry.h"

#include <algorithm>
#include <utility>

namespace orvane::tools {

namespace {

// One slot per action tool, in registry order. A family fills its slots
// with its factories; an empty slot keeps its tool out until then.
constexpr std::array<ToolSlot<ModelTool>, kActionToolNames.size()> kToolSlots = {{
    // 1
    {"take_photo", make_take_photo_tool},
    // 2
    {"change_avatar", make_change_avatar_tool},
    // 3
    {"send_redpacket", make_send_redpacket_tool},
    // 4
    {"send_sticker", make_send_sticker_tool},
    // 5
    {"send_voice", make_send_voice_tool},
    // 6
    {"post_moment", make_post_moment_tool},
    // 7
    {"claim_redpacket", make_claim_redpacket_tool},
    // 8
    {"write_note", make_write_note_tool},
    // 9
    {"use_asset", make_use_asset_tool},
    // 10
    {"block_user", make_block_user_tool},
    // 11
    {"unblock_user", make_unblock_user_tool},
    // 12
    {"quote", make_quote_tool},
    // 13
    {"set_timer", make_set_timer_tool},
    // 14
    {"feel_event", make_feel_event_tool},
    // 15
    {"set_soul_mood", make_set_soul_mood_tool},
    // 16
    {"do_action", make_do_action_tool},
    // 17
    {"set_plan", make_set_plan_tool},
    // 18
    {"finish_outing", make_finish_outing_tool},
    // 19
    {"finish_activity", make_finish_activity_tool},
    // 20
    {"spend", make_spend_tool},
    // 21
    {"take_commission", make_take_commission_tool},
    // 22
    {"update_work", make_update_work_tool},
    // 23
    {"set_condition", make_set_condition_tool},
    // 24
    {"set_goal", make_set_goal_tool},
    // 25
    {"goal_checkin", make_goal_checkin_tool},
    // 26
    {"goal_status", make_goal_status_tool},
    // 27
    {"list_timer", make_list_timer_tool},
    // 28
    {"cancel_timer", make_cancel_timer_tool},
}};

static_assert(slots_follow(kToolSlots, kActionToolNames),
              "the slots must list the action tools in registry order");

}  // namespace

bool is_action_tool_name(std::string_view name) {
    return std::find(kActionToolNames.begin(), kActionToolNames.end(), name) != kActionToolNames.end();
}

ToolRegistry build_tool_registry() {
    return build_from_slots(kToolSlots);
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
