#pragma once
// The tool catalogue: every tool the model may call in a reply, with its
// description and argument schema, in a fixed order. The program builds it
// for every chat reply but does not send it: the gateway offers the model
// its tools itself, and this is the contract that offer follows.
//
// Each entry comes from the tool that serves it (ModelTool::catalog_entry,
// QueryTool::catalog_entry), so a tool not built yet is absent here as it is
// from its registry; end_turn, which has no executor, lives here.
//
// Pure apart from asking whether a face engine is set up; any thread.

#include <array>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/query_tool.h"
#include "tools/registry.h"

namespace orvane::tools {

// Every entry, in catalogue order.
inline constexpr std::array<std::string_view, 38> kCatalogOrder = {
    "take_photo",    "change_avatar",  "set_timer",       "feel_event",     "set_soul_mood",
    "mutter",        "do_action",      "set_plan",        "finish_outing",  "finish_activity",
    "post_moment",   "send_redpacket", "claim_redpacket", "send_sticker",   "send_voice",
    "quote",         "search_memory",  "recall",          "browse_moments", "block_user",
    "unblock_user",  "write_note",     "read_notes",      "use_asset",      "view_user_avatar",
    "remember_face", "check_balance",  "check_ledger",    "spend",          "take_commission",
    "update_work",   "set_condition",  "set_goal",        "goal_checkin",   "goal_status",
    "list_timer",    "cancel_timer",   "end_turn",
};

enum class FaceEngineSetUp : std::uint8_t { No, Yes };

// {"type": "function", "function": {"name", "description", "parameters"}}.
nlohmann::ordered_json function_entry(std::string_view name, std::string_view description,
                                      nlohmann::ordered_json parameters);
// {"type": "object", "properties", "required"}; `properties` an object
// (an empty one for no arguments).
nlohmann::ordered_json object_schema(nlohmann::ordered_json properties,
                                     std::vector<std::string_view> required);
// {"type", "description"} of one argument.
nlohmann::ordered_json typed_property(std::string_view type, std::string_view description);

// The end_turn entry.
nlohmann::ordered_json end_turn_entry();

// A fresh array of the entries whose tools are built, in catalogue order;
// without a face engine the remember_face entry is left out.
nlohmann::ordered_json tool_catalog(FaceEngineSetUp face_engine, const ToolRegistry& registry,
                                    const QueryToolSet& queries);
// The process's catalogue; a face engine is set up when a sidecar program
// can be located.
nlohmann::ordered_json tool_catalog();

}  // namespace orvane::tools
