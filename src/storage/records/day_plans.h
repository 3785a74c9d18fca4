#pragma once
// A day's plan: the list of activities the character lives by, one row of
// schedule_days per persona and local day, stored as JSON text; and the
// questions the rest of the system asks of a plan (the item in force, the
// plan gate, rest days, the phase of the user's milestones).
//
// These sit with the record rather than in the life loop because the reply
// pipeline and memory, which lie below the life loop, ask them too.
//
// Threading: the pure functions may run anywhere; the Store-backed ones take
// the Store's lock per query and no lock of their own.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "storage/records/user_events.h"
#include "util/local_dates.h"
#include "util/textutil.h"

namespace orvane::storage {

class Store;

// One activity of a day's plan (the life loop's item type).
struct Intent {
    std::uint32_t start_hour = 0;  // 0 to 23 in practice
    std::string text;
    std::string status = "planned";  // see kStatus* below; any other text acts as "planned"
    std::string clip;                // animation key; may be empty
    bool out = false;                // away from home
    std::string place;               // may be empty
    bool sleep = false;              // a sleep slot

    friend bool operator==(const Intent&, const Intent&) = default;
};

inline constexpr std::string_view kStatusPlanned = "planned";
inline constexpr std::string_view kStatusOuting = "outing";
inline constexpr std::string_view kStatusDone = "done";
inline constexpr std::string_view kStatusSkipped = "skipped";
inline constexpr std::string_view kStatusPostponed = "postponed";
inline constexpr std::string_view kStatusWithFriend = "with_friend";

// A planned item at that hour with that text; every other field its default.
Intent new_planned_intent(std::uint32_t hour, std::string_view text);
// The same item with clip "desk_work" (the first meeting's seed plan).
Intent with_desk_work_clip(Intent intent);

// The field a key of an item's object form names.
enum class IntentField : std::uint8_t { StartHour, Text, Status, Clip, Out, Place, Sleep, Ignored };
IntentField intent_field(std::string_view key);

// Compact JSON, the seven keys of every item in the field order above, UTF-8
// unescaped; "[]" when a text is not valid UTF-8.
std::string day_plan_to_json(const std::vector<Intent>& plan);

// None when the text is not one JSON array of items, each an object (keys in
// any order, unknown ones ignored, a known one at most once) or an array of
// the values in field order (trailing ones from status on may be left out),
// with start_hour and text, and every value of its field's type. Missing
// optional fields take the defaults above. Sorted by start hour (stable).
std::optional<std::vector<Intent>> day_plan_from_json(std::string_view text);

// The same rules for a plan the gateway sent; a malformed one gives the empty
// list. The value form cannot see repeated keys (the parser kept the last).
std::vector<Intent> parse_intent(const nlohmann::json& value);
std::vector<Intent> parse_intent_text(std::string_view text);

// Stable sort by start hour: the item in force is found in list order, so an
// unsorted plan would name the wrong one.
void sort_by_start_hour(std::vector<Intent>& plan);

struct PlanSlot {
    std::size_t index = 0;
    Intent intent;
};

// The item in force at `hour`: of the items started by then, the latest that
// is not an outing, skipped or postponed; none when that one is done or when
// nothing has started.
std::optional<PlanSlot> current_slot(std::span<const Intent> plan, std::uint32_t hour);

struct SlotClip {
    std::string clip;
    bool in_slot = false;  // an item is in force with a clip or a non-blank text

    friend bool operator==(const SlotClip&, const SlotClip&) = default;
};
SlotClip current_slot_clip(std::span<const Intent> plan, std::uint32_t hour);

// Puts a "with_friend" item at `hour` (replacing the text of the first item
// there, else inserting one and sorting). False, the plan unchanged, for a
// blank text or a plan that holds an outing.
bool insert_with_friend_slot(std::vector<Intent>& plan, std::uint32_t hour, std::string_view text);

// ---- the plan gate: her phone and her own messages wait for today's plan ----

inline constexpr std::string_view kPlanFallbackKindKey = "plan_fallback_kind";
inline constexpr std::int64_t kPlanGateMaxDefers = 6;
inline constexpr std::int64_t kPlanGateDeferSecs = 60;

// "plan_gate_defers_{persona}_{day}".
std::string plan_gate_defers_key(std::string_view persona_id, std::string_view day);

// True while the day has no plan, the last plan request did not fail for a
// lasting reason ("blocked") and fewer than six holds were counted that day.
bool plan_gate_active(Store& store, std::string_view persona_id, std::string_view day);
// The day's count of holds; absent or unreadable counts 0.
std::int64_t plan_gate_defers(Store& store, std::string_view persona_id, std::string_view day);
// Counts one more hold and returns the new count, also when the write failed
// (the gate then opens no sooner than the six holds allow).
std::int64_t bump_plan_gate_defers(Store& store, std::string_view persona_id, std::string_view day);

// ---- the calendar a plan is made against ----

// Weekends, festival days and China's fixed public holidays, except the
// make-up workdays of 2026.
bool is_rest_day(const util::CalendarDate& date);
// The same for the local date of t; false when t is out of range.
bool is_rest_day(std::int64_t t);

// Where the user's milestone lies from today.
enum class AnchorPhase : std::uint8_t {
    FarAhead = 0,    // 61 days or more ahead
    MonthAhead = 1,  // 31 to 60 days
    Sprint = 2,      // 8 to 30 days
    ThisWeek = 3,    // 1 to 7 days
    Today = 4,
    JustPast = 5,  // 1 to 3 days past
    LongPast = 6,  // 4 or more days past
};

// The most pressing phase among the anchors that have a date (the first
// found wins a tie); FarAhead when none has. Counted in local calendar days,
// so a day of 23 or 25 hours moves nothing.
AnchorPhase anchor_phase(std::span<const ScenarioAnchor> anchors, std::int64_t now);

// Trims white space, then peels every leading and trailing '"', '“', '”',
// '.' and '、'.
std::string strip_quote_marks(std::string_view text);

}  // namespace orvane::storage
