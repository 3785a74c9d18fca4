#pragma once
// Records of the sessions and messages tables and the row readers that other
// families use for their own message queries. Values only; no locking.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/db_error.h"
#include "storage/sql.h"

namespace orvane::storage {

// One messages row. role is "user" or "assistant"; channel "wechat" (phone
// chat), "note" (paper notes) or "inperson" (said aloud on the desktop); image
// is a file name in the images folder or empty; extra is empty or the text of
// a JSON object, stored and returned unchanged.
struct StoredMessage {
    std::int64_t id = 0;
    std::int64_t session_id = 0;
    std::string role;
    std::string content;
    std::int64_t created_at = 0;
    std::string image;
    std::string channel;
    std::string kind;
    std::string extra;
};

// The keyword memory search: id, created_at, role, channel, content.
struct MemoryHit {
    std::int64_t id = 0;
    std::int64_t created_at = 0;
    std::string role;
    std::string channel;
    std::string content;
};

// The embedding memory search: a MemoryHit's columns, then the raw embedding.
struct MemoryVectorHit {
    MemoryHit hit;
    std::vector<std::uint8_t> embedding;
};

// The latest message of one persona outside "inperson".
struct PersonaLastMessage {
    std::string persona_id;
    std::string content;
    std::int64_t created_at = 0;
    bool has_image = false;
};

// The user's messages in one local hour of one local date ("%Y-%m-%d").
struct ActiveHourCount {
    std::string day;
    std::int32_t hour = 0;
    std::int64_t count = 0;

    bool operator==(const ActiveHourCount&) const = default;
};

struct TimedText {
    std::int64_t created_at = 0;
    std::string content;
};

struct IdContent {
    std::int64_t id = 0;
    std::string content;
};

// The legacy memory file as memory and context reads it: the old chat
// entries (objects with "role" and "content") and the remembered facts.
struct PersistedMemory {
    std::vector<nlohmann::json> history;
    std::vector<std::string> facts;
};

enum class TranscriptImport {
    NothingToImport,  // both lists empty; nothing was written
    Imported,
    AlreadyImported,  // an earlier start imported it; nothing was written
};

// The meta key that records a finished import of the legacy memory file.
inline constexpr std::string_view kLegacyImportMetaKey = "legacy_memory_imported";

// The column list that message_from_row reads, for queries over "messages m".
inline constexpr std::string_view kMessageColumns =
    "m.id, m.session_id, m.role, m.content, m.created_at, m.image, m.channel, m.kind, m.extra";

// Row readers by position. Integer columns must hold integers and text
// columns text; a NULL fails the row.
DbResult<StoredMessage> message_from_row(const sql::Statement& row);
DbResult<MemoryHit> memory_hit_from_row(const sql::Statement& row);
DbResult<MemoryVectorHit> memory_vector_hit_from_row(const sql::Statement& row);
// persona_id, content, created_at, has_image (an integer: non-zero is true).
DbResult<PersonaLastMessage> persona_last_message_from_row(const sql::Statement& row);
DbResult<IdContent> id_content_from_row(const sql::Statement& row);
DbResult<std::int64_t> id_from_row(const sql::Statement& row);
DbResult<std::string> string_from_row(const sql::Statement& row);

}  // namespace orvane::storage
