#pragma once
// The mood tools' argument readers, shared with the note reply round, which
// handles these calls by name itself.

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "character/mood_events.h"
#include "tools/tool.h"

namespace orvane::tools {

// feel_event's arguments; a missing or unknown "type" fails.
util::Result<FeelEventArgs, std::string> parse_feel_event_args(const nlohmann::json& arguments);

// set_soul_mood's arguments; a patch without one usable field fails.
util::Result<character::SoulMoodUpdate, std::string> parse_soul_mood_args(const nlohmann::json& arguments);

}  // namespace orvane::tools
