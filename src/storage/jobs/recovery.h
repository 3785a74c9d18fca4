#pragma once
// Start-up recovery of work a previous run left half done, then the start of
// the jobs thread. Called once by set-up, right after the Store has opened and
// before anything claims jobs.

#include <memory>

#include "storage/jobs/jobs_thread.h"

namespace orvane::storage::jobs {

inline constexpr std::string_view kPendingReplyPrefix = "pending_reply_";

// Puts running jobs back (due 30 s from now), rolls back the read watermark
// of every reply that was taken but never landed and queues its reading again,
// then starts the jobs thread on `context` and hands it over.
std::unique_ptr<JobsThread> recover_jobs(JobsContext context);

}  // namespace orvane::storage::jobs
