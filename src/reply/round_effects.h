#pragma once
// What a reply round does with the records its tools left, once its model
// loop has ended: the outing and activity finish, the body-language events,
// the plan decision and the feel event, in the order of each round.
//
// The day-plan rules (which item is in force, how a decision enters a plan,
// the clip an hour shows, re-planning the rest of a day) belong to the life
// loop, a layer above this one: it installs them at start-up with
// install_day_plan_rules. Until then a plan decision or an activity finish
// leaves the plan untouched and logs that the rules are missing.
//
// Runs on the round's task, one step after the other.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "character/mood_events.h"
#include "storage/records/day_plans.h"
#include "tools/tool.h"

namespace orvane::reply {

struct DayPlanRules {
    // Index of the item in force at `hour`, or none.
    std::function<std::optional<std::size_t>(const std::vector<storage::Intent>& plan, std::uint32_t hour)>
        current_slot;
    // Puts a "with_friend" item for `text` at `hour`; false when refused.
    std::function<bool(std::vector<storage::Intent>& plan, std::uint32_t hour, std::string_view text)>
        insert_with_friend_slot;
    // The activity clip and its semantic flag the plan shows at `hour`.
    std::function<std::pair<std::string, bool>(const std::vector<storage::Intent>& plan, std::uint32_t hour)>
        current_slot_clip;
    // Starts re-planning the rest of the day after a chat; not awaited.
    std::function<void(std::string persona_id)> replan_after_chat;
};

// Replaces the process's rules (null removes them). Any thread.
void install_day_plan_rules(std::shared_ptr<const DayPlanRules> rules);
std::shared_ptr<const DayPlanRules> installed_day_plan_rules();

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
