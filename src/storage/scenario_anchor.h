#pragma once
// A long-running situation of the user's (an exam season, pressure at work,
// a venture), with the evidence for it and how sure the distillation is.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/sql.h"

namespace orvane::storage {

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

}  // namespace orvane::storage
