#pragma once
// Start-up recovery of work a previous run left half done, then the start of
// the jobs thread. Called once by set-up, right after the Store has opened and
// before anything claims jobs.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "storage/jobs/jobs_thread.h"

namespace orvane::storage::jobs {

inline constexpr std::string_view kPendingReplyPrefix = "pending_reply_";

// The read mark from before the batch of a reply marker (its text); none when
// the marker names no batch. The marker goes in the same transaction that
// stores her reply, so one that is left means the reply never landed,
// whatever she said ahead of her tools before the end: the mark goes back.
std::optional<std::int64_t> reply_marker_prev(const std::string& marker_text);

// Puts running jobs back (due 30 s from now), rolls back the read watermark
// of every reply that was taken but never landed and queues its reading again,
// then starts the jobs thread on `context` and hands it over.
std::unique_ptr<JobsThread> recover_jobs(JobsContext context);

}  // namespace orvane::storage::jobs
