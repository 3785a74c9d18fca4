#pragma once
// The initial history of a fresh installation: one marker in meta that makes
// sure her first post is the move-in-day post, dated at the first meeting,
// posted exactly once, retried until it is, and that the daily slots wait
// for it.
//
// Threading: the marker is written under moments_scheduler_lock (the caller
// holds it for ensure_initial_history_job and post_arrival_moment; the job
// body takes it itself, never across the generation).

#include <cstdint>
#include <string>
#include <string_view>

#include "moments/moment_records.h"
#include "moments/moments_app.h"
#include "storage/records/jobs.h"
#include "storage/store.h"
#include "util/result.h"

namespace orvane::moments {

util::Result<void, std::string> save_initial_history_state(storage::Store& store,
                                                           const Initialization& state);

// Queues the "moment_history" job of the persona's unfinished marker, unless
// one is pending or running or the last was queued less than an hour ago.
util::Result<void, std::string> ensure_initial_history_job(storage::Store& store, std::string_view persona_id,
                                                           std::int64_t now);

// The arrival post's Generation: "moment_arrival:{pid}:{anchor}", a breath
// dated at the anchor that never expires.
Generation arrival_moment_key(std::string_view pid, std::int64_t anchor);

// Marks the marker done once its arrival moment exists.
util::Result<void, std::string> post_arrival_moment(storage::Store& store, const Initialization& state);

// A fresh installation: no moment of anybody, no chat of the persona and no
// chat of any persona (in-person talk aside). The marker is not looked at.
util::Result<bool, std::string> fresh_installation(storage::Store& store, std::string_view persona_id);

// Starts the initial history of a fresh installation at `now`: only when it
// has no marker yet. Takes moments_scheduler_lock.
util::Result<void, std::string> start_initial_history(storage::Store& store, std::string_view persona_id,
                                                      std::int64_t now);

// The "moment_history" job.
util::Result<void, std::string> run_moment_history_job(const MomentsApp& app, const storage::AsyncJob& job);

}  // namespace orvane::moments
