#pragma once
// The prompt text that tells the model how she feels: the breach of a bottom
// line, the reason for her feeling, the dimension notes, the soul-mood phase
// with how long it has lasted, and the six soul-mood texts, each wrapped in a
// fixed instruction. Fixed Chinese wording, never varied.
//
// Pure functions of the state and util::now_secs(); any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "character/emotion.h"

namespace orvane::character {

// "{label}：{state}（说话：{effect}）——因为{why}", the last two parts only when
// present; none when the note is empty.
std::optional<std::string> format_dimension_note(const DimensionNote& note, std::string_view label);

// The lines of the block, in order; never empty.
std::vector<std::string> psych_state_text(const EmotionalState& state);

// "\n\n【你现在的心理状态】\n" and the lines joined by "\n".
std::string psych_state_block(const EmotionalState& state);

}  // namespace orvane::character
