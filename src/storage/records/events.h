#pragma once
// Records of the events table and of the expression report rows. Values only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/db_error.h"
#include "storage/sql.h"

namespace orvane::storage {

// One events row: something that happened in the character's own life.
struct EventRecord {
    std::int64_t id = 0;
    std::string persona_id;
    std::string kind;
    std::string content;
    std::string meta_json;
    std::optional<std::int64_t> ref_id;
    std::int16_t delta_mood = 0;
    std::int64_t created_at = 0;
};

// One expression_baseline row as the reply-rate report reads it.
struct BaselineRow {
    std::int64_t ts = 0;
    std::string channel;
    std::string intent;
    std::optional<std::int64_t> replied_at;
};

// Columns id, persona_id, kind, content, meta_json, ref_id, delta_mood,
// created_at; a delta_mood outside the 16-bit range fails the row.
DbResult<EventRecord> event_from_row(const sql::Statement& row);
// Columns ts, channel, intent, replied_at.
DbResult<BaselineRow> baseline_from_row(const sql::Statement& row);

// Inserts an event with meta_json empty, on a connection whose lock the caller
// holds, so it can join the caller's transaction; returns its id.
DbResult<std::int64_t> insert_event(sql::Connection& connection, std::string_view persona_id,
                                    std::string_view kind, std::string_view content,
                                    std::optional<std::int64_t> ref_id, std::int16_t delta_mood,
                                    std::int64_t created_at);

}  // namespace orvane::storage
