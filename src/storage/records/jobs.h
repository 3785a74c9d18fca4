#pragma once
// Records of the persistent job queue (async_jobs). Values only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/sql.h"

namespace orvane::storage {

// Job types the program queues; a row of another type is claimed like any
// other and failed by the executor.
namespace job_type {
inline constexpr std::string_view kReadReply = "read_reply";
inline constexpr std::string_view kNoteRead = "note_read";
inline constexpr std::string_view kMomentPost = "moment_post";
inline constexpr std::string_view kCommentReply = "comment_reply";
inline constexpr std::string_view kMomentReaction = "moment_reaction";
inline constexpr std::string_view kMomentHistory = "moment_history";
inline constexpr std::string_view kMomentGenerate = "moment_generate";
}  // namespace job_type

namespace job_status {
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kDone = "done";
inline constexpr std::string_view kCancelled = "cancelled";
}  // namespace job_status

// One async_jobs row. A non-empty dedup_key is unique among pending rows.
struct AsyncJob {
    std::int64_t id = 0;
    std::string job_type;
    std::string persona_id;
    std::int64_t trigger_at = 0;
    std::string payload;
    std::string dedup_key;
    std::string status = std::string(job_status::kPending);
    std::int64_t attempts = 0;  // claims so far
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::string last_error;
};

// Columns id, job_type, persona_id, trigger_at, payload, dedup_key, status,
// attempts, created_at, updated_at, last_error. Never fails: an unreadable
// column reads as 0, "" or (status) "pending".
AsyncJob job_from_row(const sql::Statement& row);

// The select list job_from_row reads.
inline constexpr std::string_view kJobColumns =
    "id, job_type, persona_id, trigger_at, payload, dedup_key, status, attempts, created_at, updated_at, "
    "last_error";

// What the janitor of running jobs did in one pass.
struct StaleJobSweep {
    std::int64_t put_back = 0;
    std::int64_t given_up = 0;    // claimed three times already
    std::int64_t superseded = 0;  // their key was taken by a pending or newer job
};

// What start-up repair did to the rows a previous run left running.
struct InterruptedJobRepair {
    std::int64_t put_back = 0;
    std::int64_t superseded = 0;
};

// Outcome of the fold of old reply events: groups folded before the fold
// ended, and the error that ended it early, if any.
struct ReplyFold {
    std::int64_t folded = 0;
    std::optional<DbError> error;
};

}  // namespace orvane::storage
