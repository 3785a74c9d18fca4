#include "storage/records/activity_runs.h"

#include <set>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "storage/store.h"
#include "storage/store_meta.h"

namespace orvane::storage {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::string runs_key(std::string_view persona_id, std::string_view day) {
    return fmt::format("activity_runs_{}_{}", persona_id, day);
}

// ---- reading a stored list ----

// A value given either as an object with these keys (each at most once) or
// as an array of the values in key order.
struct Fields {
    const json* values[16] = {};
};

bool read_fields(const json& value, std::span<const std::string_view> keys, std::size_t required,
                 Fields& out) {
    if (value.is_array()) {
        if (value.size() < required || value.size() > keys.size()) {
            return false;
        }
        for (std::size_t i = 0; i < value.size(); ++i) {
            out.values[i] = &value[i];
        }
        return true;
    }
    if (!value.is_object()) {
        return false;
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (auto found = value.find(std::string(keys[i])); found != value.end()) {
            out.values[i] = &*found;
        }
    }
    for (std::size_t i = 0; i < required; ++i) {
        if (out.values[i] == nullptr) {
            return false;
        }
    }
    return true;
}

bool read_text(const json* value, std::string& out) {
    if (value == nullptr) {
        return true;
    }
    if (!value->is_string()) {
        return false;
    }
    out = value->get<std::string>();
    return true;
}

bool read_optional_text(const json* value, std::optional<std::string>& out) {
    if (value == nullptr || value->is_null()) {
        return true;
    }
    if (!value->is_string()) {
        return false;
    }
    out = value->get<std::string>();
    return true;
}

bool read_bool(const json* value, bool& out) {
    if (value == nullptr) {
        return true;
    }
    if (!value->is_boolean()) {
        return false;
    }
    out = value->get<bool>();
    return true;
}

bool read_int(const json* value, std::int64_t& out) {
    if (value == nullptr) {
        return true;
    }
    if (!value->is_number_integer()) {
        return false;
    }
    out = value->get<std::int64_t>();
    return true;
}

constexpr std::string_view kCheckpointKeys[] = {"phase", "at", "detail", "outcome"};
constexpr std::string_view kRunKeys[] = {"day",
                                         "intent_text",
                                         "clip",
                                         "started_at",
                                         "ended_at",
                                         "mid_point",
                                         "did_mid",
                                         "checkpoints",
                                         "final_outcome",
                                         "final_detail",
                                         "is_routine",
                                         "start_committed",
                                         "pending_start_detail",
                                         "pending_eager",
                                         "noteworthy"};

std::optional<Checkpoint> read_checkpoint(const json& value) {
    Fields f;
    Checkpoint c;
    if (!read_fields(value, kCheckpointKeys, 3, f) || !read_text(f.values[0], c.phase) ||
        !read_int(f.values[1], c.at) || !read_text(f.values[2], c.detail) ||
        !read_optional_text(f.values[3], c.outcome)) {
        return std::nullopt;
    }
    return c;
}

std::optional<ActivityRun> read_run(const json& value) {
    Fields f;
    ActivityRun run;
    if (!read_fields(value, kRunKeys, 4, f) || !read_text(f.values[0], run.day) ||
        !read_text(f.values[1], run.intent_text) || !read_text(f.values[2], run.clip) ||
        !read_int(f.values[3], run.started_at)) {
        return std::nullopt;
    }
    // Checkpoints are required in the object form, optional at the tail of the array form.
    if (value.is_object() && f.values[7] == nullptr) {
        return std::nullopt;
    }
    if (const json* ended = f.values[4]; ended != nullptr && !ended->is_null()) {
        if (!ended->is_number_integer()) {
            return std::nullopt;
        }
        run.ended_at = ended->get<std::int64_t>();
    }
    if (const json* mid = f.values[5]; mid != nullptr) {
        if (!mid->is_number()) {
            return std::nullopt;
        }
        run.mid_point = mid->get<double>();
    }
    if (const json* points = f.values[7]; points != nullptr) {
        if (!points->is_array()) {
            return std::nullopt;
        }
        for (const auto& point : *points) {
            auto checkpoint = read_checkpoint(point);
            if (!checkpoint) {
                return std::nullopt;
            }
            run.checkpoints.push_back(std::move(*checkpoint));
        }
    }
    if (!read_bool(f.values[6], run.did_mid) || !read_optional_text(f.values[8], run.final_outcome) ||
        !read_text(f.values[9], run.final_detail) || !read_bool(f.values[10], run.is_routine) ||
        !read_bool(f.values[11], run.start_committed) || !read_text(f.values[12], run.pending_start_detail) ||
        !read_bool(f.values[13], run.pending_eager) || !read_bool(f.values[14], run.noteworthy)) {
        return std::nullopt;
    }
    return run;
}

ordered_json optional_json(const std::optional<std::string>& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

}  // namespace

std::optional<std::vector<ActivityRun>> parse_activity_runs(std::string_view text) {
    // A key given twice makes the list unreadable.
    std::vector<std::set<std::string>> open_objects;
    bool repeated = false;
    auto watch = [&](int, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start) {
            open_objects.emplace_back();
        } else if (event == json::parse_event_t::object_end && !open_objects.empty()) {
            open_objects.pop_back();
        } else if (event == json::parse_event_t::key && !open_objects.empty()) {
            repeated |= !open_objects.back().insert(parsed.get<std::string>()).second;
        }
        return true;
    };
    json value = json::parse(text, watch, false);
    if (value.is_discarded() || repeated || !value.is_array()) {
        return std::nullopt;
    }
    std::vector<ActivityRun> runs;
    for (const auto& item : value) {
        auto run = read_run(item);
        if (!run) {
            return std::nullopt;
        }
        runs.push_back(std::move(*run));
    }
    return runs;
}

std::string activity_runs_json(const std::vector<ActivityRun>& runs) {
    ordered_json list = ordered_json::array();
    for (const auto& run : runs) {
        ordered_json points = ordered_json::array();
        for (const auto& c : run.checkpoints) {
            ordered_json point;
            point["phase"] = c.phase;
            point["at"] = c.at;
            point["detail"] = c.detail;
            point["outcome"] = optional_json(c.outcome);
            points.push_back(std::move(point));
        }
        ordered_json item;
        item["day"] = run.day;
        item["intent_text"] = run.intent_text;
        item["clip"] = run.clip;
        item["started_at"] = run.started_at;
        item["ended_at"] = run.ended_at ? ordered_json(*run.ended_at) : ordered_json(nullptr);
        item["mid_point"] = run.mid_point;
        item["did_mid"] = run.did_mid;
        item["checkpoints"] = std::move(points);
        item["final_outcome"] = optional_json(run.final_outcome);
        item["final_detail"] = run.final_detail;
        item["is_routine"] = run.is_routine;
        item["start_committed"] = run.start_committed;
        item["pending_start_detail"] = run.pending_start_detail;
        item["pending_eager"] = run.pending_eager;
        item["noteworthy"] = run.noteworthy;
        list.push_back(std::move(item));
    }
    return list.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::vector<ActivityRun> load_activity_runs(Store& store, std::string_view persona_id, std::string_view day) {
    auto stored = store.meta().get_meta(runs_key(persona_id, day));
    return stored ? parse_activity_runs(*stored).value_or(std::vector<ActivityRun>{})
                  : std::vector<ActivityRun>{};
}

void save_activity_runs(Store& store, std::string_view persona_id, std::string_view day,
                        const std::vector<ActivityRun>& runs) {
    (void)store.meta().set_meta(runs_key(persona_id, day),
                                activity_runs_json(runs));  // dropped, as the list's contract says
}

}  // namespace orvane::storage
