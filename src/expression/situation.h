#pragma once
// What the character has to talk about and which of her channels she may
// use right now: the channel rules are the red lines the model sees (a
// closed channel comes with its reasons and is left out of the tool's
// channel list), plus the forcing of one channel and the extra directive.
// Also the small checks the pass makes around them: her state for the pass,
// the follow-up window, the quiet window after a chat, the once-a-night care
// flag, the anchor phase and the near-duplicate test.
//
// Threading: any thread; Store calls lock per call, the companion map only
// for the snapshot. Times are Unix seconds of util::now_secs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "character/companion.h"
#include "expression/event_bus.h"
#include "expression/ledger.h"
#include "expression/request.h"
#include "storage/db_error.h"
#include "storage/records/day_plans.h"
#include "storage/records/user_events.h"

namespace orvane::storage {
class Store;
}

namespace orvane::expression {

struct ExpressionSnapshot {
    std::string mood;    // "平静、放松" ...
    std::string stance;  // "normal", "tight", "cold", "angry", "reject"
    bool blocked = false;
    bool away = false;
    bool user_present = false;
    bool dnd = false;
};

// The persona's presence from the map, or a fresh state's when it holds none.
character::Presence presence_for_persona(character::CompanionStates& companions,
                                         const std::string& persona_id);

ExpressionSnapshot expression_snapshot(storage::Store& store, std::string_view persona_id,
                                       const character::Presence& presence, bool away, bool dnd,
                                       bool user_present);

struct SituationFlags {
    bool setback_active = false;
    bool working_late = false;
    // The most pressing phase 1 to 6; none otherwise.
    std::optional<storage::AnchorPhase> anchor_phase;
};

ExpressSituation build_situation(const std::vector<AgedEvent>& events, const ExpressionSnapshot& snapshot,
                                 const ExpressionLedger& ledger, std::int64_t now,
                                 std::uint32_t ambient_today, std::uint32_t notes_week,
                                 const SituationFlags& flags);

struct Followup {
    bool allowed = false;
    std::int64_t marker = 0;  // the time of the user's last message
};

// The user's last message of the open session 1 to 4 hours ago, fewer than
// two follow-ups today and that conversation not followed up yet.
Followup followup_window(storage::Store& store, std::string_view persona_id, std::int64_t now);

// The open session's last user message, else her last message, at most an
// hour ago.
bool chat_recently_active(storage::Store& store, std::string_view persona_id, std::int64_t now);

// True the first time it is asked on a local date ("night_care_{}_{}").
bool night_care_once(storage::Store& store, std::string_view persona_id, std::int64_t now);

// The phase of the anchors at `now`: none when they could not be read or
// the phase is 0 (far ahead).
std::optional<storage::AnchorPhase> current_anchor_phase(
    const storage::DbResult<std::vector<storage::ScenarioAnchor>>& anchors, std::int64_t now);

// A recent text whose character-bigram set has a Dice coefficient of at
// least 0.12 with the text's.
bool is_near_duplicate(const std::vector<std::string>& recent, std::string_view text);

}  // namespace orvane::expression
