#pragma once
// A recent blow to the user, active while `until` lies after the moment asked about.

#include <cstdint>
#include <string>
#include <string_view>

#include "storage/db_error.h"
#include "storage/sql.h"

namespace orvane::storage {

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

}  // namespace orvane::storage
