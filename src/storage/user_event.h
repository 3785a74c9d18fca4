#pragma once
// Something coming up in the user's life that a persona means to ask about.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/db_error.h"
#include "storage/sql.h"

namespace orvane::storage {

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

}  // namespace orvane::storage
