#pragma once
// Records of the user's life that the personas keep in mind: coming events,
// long-running situations (scenario anchors), setbacks and the circle's
// shared memories. Values only.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/db_error.h"
#include "storage/sql.h"

namespace orvane::storage {

// Something coming up in the user's life that a persona means to ask about.
struct UserEvent {
    std::int64_t id = 0;
    std::string persona_id;
    std::string content;
    std::optional<std::int64_t> event_at;  // none for things without a date
    std::string importance = "normal";     // "normal" or "high"
    std::string status = "open";           // "open", "asked", "resolved" or "dropped"
    std::int64_t asked_at = 0;             // 0 when never asked
    std::int64_t last_woke_at = 0;         // 0 when never due
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;

    friend bool operator==(const UserEvent&, const UserEvent&) = default;
};

// The UserEvent columns in record order, for "SELECT {} FROM user_events".
inline constexpr std::string_view kUserEventColumns =
    "id, persona_id, content, event_at, importance, status, asked_at, last_woke_at, created_at, updated_at";

// Reads kUserEventColumns strictly (event_at may be NULL).
DbResult<UserEvent> user_event_from_row(const sql::Statement& row);

// A long-running situation of the user's (an exam season, pressure at work,
// a venture), with the evidence for it and how sure the distillation is.
struct ScenarioAnchor {
    std::int64_t id = 0;
    std::string persona_id;
    std::string kind;  // one of kAnchorKinds
    std::string title;
    std::optional<std::int64_t> anchor_at;  // the date it leads up to
    std::string confidence = "hypothesis";  // one of kAnchorConfidences
    bool verified = false;
    std::string status = "active";  // "active" or "ended"
    std::optional<std::int64_t> ended_at;
    std::string evidence;
    std::string note;
    std::int64_t mentions = 0;  // re-recordings after the first
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;

    friend bool operator==(const ScenarioAnchor&, const ScenarioAnchor&) = default;
};

inline constexpr std::array<std::string_view, 8> kAnchorKinds = {
    "exam_gaokao",  "exam_kaoyan",    "exam_gongkao", "exam_other",
    "job_pressure", "project_sprint", "venture",      "other",
};

// "stated" and "converged" are the firm levels, the other two tentative.
inline constexpr std::array<std::string_view, 4> kAnchorConfidences = {"stated", "converged", "hypothesis",
                                                                       "prior"};

// At most this many anchors of a persona are active at a time.
inline constexpr std::int64_t MAX_ACTIVE_ANCHORS = 2;

// The anchor columns in table order, for "SELECT {} FROM scenario_anchors".
inline constexpr std::string_view ANCHOR_COLS =
    "id, persona_id, kind, title, anchor_at, confidence, verified, status, ended_at, evidence, note, "
    "mentions, created_at, updated_at";

// Reads ANCHOR_COLS; never fails: a column that cannot be read as its type
// takes the record's default (a NULL note reads as empty).
ScenarioAnchor scenario_anchor_from_row(const sql::Statement& row);

// A recent blow to the user, active while `until` lies after the moment asked about.
struct Setback {
    std::int64_t id = 0;
    std::string persona_id;
    std::string summary;
    std::int64_t started_at = 0;
    std::int64_t until = 0;
    std::int64_t created_at = 0;

    friend bool operator==(const Setback&, const Setback&) = default;
};

// The Setback columns in record order, for "SELECT {} FROM setback_state".
inline constexpr std::string_view kSetbackColumns = "id, persona_id, summary, started_at, until, created_at";

// Reads kSetbackColumns strictly.
DbResult<Setback> setback_from_row(const sql::Statement& row);

// A fact the whole circle of personas should know, kept for the moments feed.
struct CircleMemory {
    std::int64_t id = 0;
    std::string source = "distill";
    std::string persona_id;
    std::string content;
    std::string importance = "mid";  // "high" or "mid"
    std::int64_t created_at = 0;
    std::int64_t last_reinforced = 0;

    friend bool operator==(const CircleMemory&, const CircleMemory&) = default;
};

// The CircleMemory columns in record order, for "SELECT {} FROM circle_memories".
inline constexpr std::string_view kCircleMemoryColumns =
    "id, source, persona_id, content, importance, created_at, last_reinforced";

// Reads kCircleMemoryColumns strictly.
DbResult<CircleMemory> circle_memory_from_row(const sql::Statement& row);

}  // namespace orvane::storage
