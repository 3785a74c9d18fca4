#pragma once
// What a planning request is told about the user's day and her own: a
// holiday, a milestone of the user's coming close or just passed, a recent
// setback, the user still at work late at night; the hints built from it;
// and the clip keys a plan may use.
//
// Threading: any thread. The desktop source is set once at start-up (the
// life loop's desktop context) and read under its own mutex.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "character/persona.h"
#include "storage/records/day_plans.h"
#include "storage/store.h"

namespace orvane::reply {

// ---- the desktop seam ----

// The frontmost application's class (0 office, 1 study, 2 comm,
// 3 entertainment, 4 browsers) and the minutes the user has been in it.
struct FrontmostReading {
    std::uint8_t category = 0;
    std::int64_t minutes = 0;
};

// None when there is no sample newer than 120 s.
using FrontmostSource = std::function<std::optional<FrontmostReading>(std::int64_t now)>;

// The life loop plugs its desktop context in here. Until it does (and with
// an empty source) every reading is "no recent sample".
void set_frontmost_source(FrontmostSource source);
std::optional<FrontmostReading> frontmost_reading(std::int64_t now);

// ---- the user's situation ----

enum class SituationKind : std::uint8_t { None = 0, User = 1, Holiday = 2 };

inline constexpr std::string_view kBusyTonight = "TA 现在还在电脑前忙正事";

struct UserSituation {
    SituationKind line_kind = SituationKind::None;
    std::string line;                                  // empty for None
    std::optional<std::string> busy;                   // kBusyTonight or none
    std::optional<storage::AnchorPhase> anchor_phase;  // none without active anchors
    std::optional<std::string> time_label;             // the part of the day, filled by the planner

    friend bool operator==(const UserSituation&, const UserSituation&) = default;
};

// Never fails: a store error counts as finding nothing.
UserSituation user_situation_lines(storage::Store& store, const character::Persona& persona,
                                   std::int64_t now);

// The day-specific hints of a planning request; empty when there is nothing
// special. bed_hour is the start of her sleep window (23 without one).
std::string plan_context_text(bool has_sleep_window, std::uint32_t bed_hour, const UserSituation& situation);

// The keys of her activity clip pool, else of her own clips, else the four
// idle defaults.
std::vector<std::string> idle_clip_keys(const character::Persona& persona);

}  // namespace orvane::reply
