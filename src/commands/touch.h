#pragma once
// What the nudge and the pat commands decide, apart from the commands.
//
// Threading: pure, except that stickers_for_mood reads the built-in list.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "character/companion.h"
#include "tools/media_tools.h"

namespace orvane::commands {

struct NudgeDecision {
    std::string reaction;  // "engage", "refuse" or "continue"
    std::string say;       // trimmed, without surrounding double quotes; may be empty
};

// The object embedded in the answer's "text" (its first "{" to its last
// "}"); none when there is no valid reaction in it.
std::optional<NudgeDecision> read_nudge_decision(const nlohmann::json& answer);

// The built-in stickers whose mood label fits her mood, in list order.
std::vector<tools::StickerMeta> stickers_for_mood(character::Mood mood);

}  // namespace orvane::commands
