#pragma once
// Her activity runs of a day, as meta "activity_runs_{persona}_{day}" keeps
// them: one JSON list, each run with its checkpoints (start, middle, end).
// The life loop writes them; her own-life block reads them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::storage {

class Store;

struct Checkpoint {
    std::string phase;  // "start", "mid" or "end"
    std::int64_t at = 0;
    std::string detail;
    std::optional<std::string> outcome;

    bool operator==(const Checkpoint&) const = default;
};

struct ActivityRun {
    std::string day;
    std::string intent_text;
    std::string clip;
    std::int64_t started_at = 0;
    std::optional<std::int64_t> ended_at;
    double mid_point = 0.5;
    bool did_mid = false;
    std::vector<Checkpoint> checkpoints;
    std::optional<std::string> final_outcome;
    std::string final_detail;
    bool is_routine = false;
    bool start_committed = false;
    std::string pending_start_detail;
    bool pending_eager = false;
    bool noteworthy = false;

    bool operator==(const ActivityRun&) const = default;
};

// Empty for an absent or malformed list (silently).
std::vector<ActivityRun> load_activity_runs(Store& store, std::string_view persona_id, std::string_view day);
// A failed write is dropped.
void save_activity_runs(Store& store, std::string_view persona_id, std::string_view day,
                        const std::vector<ActivityRun>& runs);
std::optional<std::vector<ActivityRun>> parse_activity_runs(std::string_view text);
std::string activity_runs_json(const std::vector<ActivityRun>& runs);

}  // namespace orvane::storage
