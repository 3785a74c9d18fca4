#pragma once
// A fact the whole circle of personas should know, kept for the moments feed.

#include <cstdint>
#include <string>
#include <string_view>

#include "storage/db_error.h"
#include "storage/sql.h"

namespace orvane::storage {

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
