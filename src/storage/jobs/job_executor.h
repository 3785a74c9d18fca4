#pragma once
// The seam between the jobs thread and the subsystems that do a job's work.
// The jobs code lives below them, so it only knows this interface; the
// application plugs in the executor that runs chat replies, note replies,
// moments and reactions at start-up.
//
// Threading: both methods are called on async-runtime threads, several at
// once, for jobs of any persona. They may block (on the gateway) and may
// throw: the jobs code catches the exception and fails only that job or
// group. They record nothing in the queue themselves; the jobs code writes
// the outcome.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/records/jobs.h"
#include "util/result.h"

namespace orvane::storage::jobs {

// The arguments of one "comment_reply" job.
struct CommentReplyPayload {
    std::int64_t moment_id = 0;
    std::string reply_to;       // the comment replied to ("" for the moment itself) or a persona id
    std::string commenter_pid;  // "user" or a persona id
    std::string comment_text;
};

// None unless the text is a JSON object with an integer moment_id and text
// reply_to, commenter_pid and comment_text.
std::optional<CommentReplyPayload> parse_comment_reply_payload(std::string_view payload);

class JobExecutor {
public:
    virtual ~JobExecutor() = default;

    // Runs one claimed job of any type but "comment_reply"; the job is the
    // row as read at the claim. An unknown type is a failure.
    virtual util::Result<void, std::string> run(const AsyncJob& job) = 0;

    // Answers one persona's comments that came due together, in claim order.
    // There is no failure result: once it returns, every job of the group is
    // done.
    virtual void reply_to_comments(std::string_view persona_id,
                                   const std::vector<CommentReplyPayload>& replies) = 0;
};

}  // namespace orvane::storage::jobs
