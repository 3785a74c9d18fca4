#pragma once
// The registry of the 28 action tools, in the fixed order in which an
// answer's action calls run, and the action round that runs them.
//
// A tool family adds its tools by defining the factories declared below in
// its own file and naming each in its slot of registry.cpp. A slot without
// a factory is a tool whose family is not built yet: it is absent from the
// registry and from the catalogue alike.
//
// Threading: the process registry is built once, on first use, and only read
// afterwards, from any thread.

#include <array>
#include <memory>
#include <string_view>
#include <vector>

#include "tools/named_tools.h"
#include "tools/tool.h"

namespace orvane::tools {

// Every action tool, in registry order.
inline constexpr std::array<std::string_view, 28> kActionToolNames = {
    "take_photo",      "change_avatar", "send_redpacket",  "send_sticker", "send_voice",    "post_moment",
    "claim_redpacket", "write_note",    "use_asset",       "block_user",   "unblock_user",  "quote",
    "set_timer",       "feel_event",    "set_soul_mood",   "do_action",    "set_plan",      "finish_outing",
    "finish_activity", "spend",         "take_commission", "update_work",  "set_condition", "set_goal",
    "goal_checkin",    "goal_status",   "list_timer",      "cancel_timer",
};

bool is_action_tool_name(std::string_view name);

// The factories the tool families define, one per action tool.
std::unique_ptr<ModelTool> make_take_photo_tool();
std::unique_ptr<ModelTool> make_change_avatar_tool();
std::unique_ptr<ModelTool> make_send_redpacket_tool();
std::unique_ptr<ModelTool> make_send_sticker_tool();
std::unique_ptr<ModelTool> make_send_voice_tool();
std::unique_ptr<ModelTool> make_post_moment_tool();
std::unique_ptr<ModelTool> make_claim_redpacket_tool();
std::unique_ptr<ModelTool> make_write_note_tool();
std::unique_ptr<ModelTool> make_use_asset_tool();
std::unique_ptr<ModelTool> make_block_user_tool();
std::unique_ptr<ModelTool> make_unblock_user_tool();
std::unique_ptr<ModelTool> make_quote_tool();
std::unique_ptr<ModelTool> make_set_timer_tool();
std::unique_ptr<ModelTool> make_feel_event_tool();
std::unique_ptr<ModelTool> make_set_soul_mood_tool();
std::unique_ptr<ModelTool> make_do_action_tool();
std::unique_ptr<ModelTool> make_set_plan_tool();
std::unique_ptr<ModelTool> make_finish_outing_tool();
std::unique_ptr<ModelTool> make_finish_activity_tool();
std::unique_ptr<ModelTool> make_spend_tool();
std::unique_ptr<ModelTool> make_take_commission_tool();
std::unique_ptr<ModelTool> make_update_work_tool();
std::unique_ptr<ModelTool> make_set_condition_tool();
std::unique_ptr<ModelTool> make_set_goal_tool();
std::unique_ptr<ModelTool> make_goal_checkin_tool();
std::unique_ptr<ModelTool> make_goal_status_tool();
std::unique_ptr<ModelTool> make_list_timer_tool();
std::unique_ptr<ModelTool> make_cancel_timer_tool();

// The action tools in run order. The process has one (tool_registry());
// tests build their own from stand-in tools.
using ToolRegistry = NamedTools<ModelTool>;

// The tools of the filled slots in registry order.
ToolRegistry build_tool_registry();

// Built on first use, then the same for the life of the process.
const ToolRegistry& tool_registry();

// Runs one answer's action calls: for each registry tool in order, the
// payload stored under its name, if any, is removed and called, each call
// finished before the next starts. unblock_user is skipped once block_user
// ran (succeeded or failed). Whatever is left in `calls` is dropped.
std::vector<ActionResult> run_action_tools(ActionCalls calls, const ToolContext& context,
                                           RoundEffects& effects,
                                           const ToolRegistry& registry = tool_registry());

}  // namespace orvane::tools
