#pragma once
// The records the feed keeps in meta or carries as job payloads: the day's
// opportunity slots, one generation of a post, its draft, and the marker of
// the initial history. Each is written with its keys in a fixed order and
// read strictly: a missing required key, a repeated key or a wrong type is
// an error whose text names the field and its position.
//
// Pure functions; any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace orvane::moments {

struct DailySlot {
    std::string kind;  // "breath" or "echo"
    std::int64_t due = 0;
    std::int64_t expires = 0;  // due + 3600
    bool consumed = false;

    friend bool operator==(const DailySlot&, const DailySlot&) = default;
};

struct Generation {
    std::string key;  // also the job's de-duplication key
    std::string kind;
    std::int64_t created_at = 0;
    std::int64_t expires_at = 0;
    bool historical = false;
    bool arrival = false;  // optional when read

    friend bool operator==(const Generation&, const Generation&) = default;
};

struct Draft {
    std::string text;
    std::string image_prompt;
    std::string image;  // optional when read; "" until the picture exists

    friend bool operator==(const Draft&, const Draft&) = default;
};

struct Initialization {
    std::string pid;
    std::int64_t anchor = 0;
    bool done = false;
    std::int64_t last_enqueue = 0;  // optional when read

    friend bool operator==(const Initialization&, const Initialization&) = default;
};

std::string moment_slot_json(const std::vector<DailySlot>& slots);
util::Result<std::vector<DailySlot>, std::string> parse_moment_slots(std::string_view text);

std::string generation_json(const Generation& generation);
util::Result<Generation, std::string> parse_generation(std::string_view text);

std::string moment_draft_json(const Draft& draft);
util::Result<Draft, std::string> parse_moment_draft(std::string_view text);

std::string initial_history_state_json(const Initialization& state);
util::Result<Initialization, std::string> parse_initial_history_state(std::string_view text);

}  // namespace orvane::moments
