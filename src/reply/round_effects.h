#pragma once
// What a reply round does with the records its tools left, once its model
// loop has ended: the outing and activity finish, the body-language events,
// the plan decision and the feel event, in the order of each round.
//
// Re-planning the rest of a day after a chat belongs to a layer above this
// one, which installs it at start-up with install_replan_after_chat; until
// then a plan decision is stored and logged but the rest of the day is not
// re-planned.
//
// Runs on the round's task, one step after the other.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "character/mood_events.h"
#include "tools/tool.h"

namespace orvane::reply {

// Starts re-planning the rest of the persona's day after a chat in which she
// took up `event`; not awaited.
using ReplanAfterChat = std::function<void(std::string persona_id, std::string event)>;

// Replaces the process's re-planning (empty removes it). Any thread.
void install_replan_after_chat(ReplanAfterChat replan);

enum class ReplyRound : std::uint8_t { Chat, Note, Promise };

struct RoundTarget {
    const tools::ToolApp& app;
    storage::Store& store;
    std::string persona_id;
    // The round's persona is the one on the desktop, taken when the round
    // started; the note round always passes true.
    bool active_persona = false;
};

// Applies and empties the records of `effects` in the order of `round`.
// The note round runs no executors: it fills `effects` from its parsed calls
// and passes its set_soul_mood patch, applied after the feel event.
void apply_round_effects(ReplyRound round, const RoundTarget& target, tools::RoundEffects& effects,
                         const std::optional<character::SoulMoodUpdate>& note_soul_mood = std::nullopt);

}  // namespace orvane::reply
