#pragma once
// Persistent job queue: a record family of the Store, whose connection, lock
// and threading rule are in storage/store.h.
//
// "Now" is util::now_secs() read inside each call unless a parameter
// says otherwise. Error texts are stored cut to their first 500
// characters. requeue, cancel and finish overwrite whatever status the
// row holds.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "storage/db_error.h"
#include "storage/records/jobs.h"
#include "storage/store.h"
#include "storage/store_family.h"

namespace orvane::storage {

class JobStore : public detail::StoreFamily {
public:
    using StoreFamily::StoreFamily;

    // Queues a job, or merges it into the pending job holding the same
    // non-empty key: that row keeps the earlier due time and its payload when
    // the new one is empty. Returns the id of the row that stands for the job.
    DbResult<std::int64_t> enqueue_job(std::string_view job_type, std::string_view persona_id,
                                       std::int64_t trigger_at, std::string_view payload,
                                       std::string_view dedup_key);
    // Pending again, due delay_secs from now. When a pending row has taken the
    // job's key meanwhile, the job is cancelled instead (logged) and that
    // second update's outcome is returned.
    DbResult<void> requeue_job(std::int64_t id, std::string_view error, std::int64_t delay_secs);
    DbResult<void> cancel_job(std::int64_t id, std::string_view error);
    // Whether a job with this de-duplication key is pending or running.
    DbResult<bool> job_key_active(std::string_view dedup_key);
    // Done, last_error emptied.
    DbResult<void> finish_job(std::int64_t id);
    // The due time of the pending job holding the key; none for an empty key,
    // no such job, or a failed read.
    std::optional<std::int64_t> pending_job_trigger_at(std::string_view dedup_key);
    DbResult<std::optional<AsyncJob>> get_job(std::int64_t id);
    // In one transaction: the pending rows due at `now`, earliest first, at
    // most `limit`, each marked running with one more attempt. The rows come
    // back as read before the claim (attempts one less than stored).
    DbResult<std::vector<AsyncJob>> claim_due_jobs(std::int64_t now, std::size_t limit);
    // Running rows silent since now - 1,800 s: given up at three claims, else
    // pending again a minute later, at most one per key (the newest); the rest
    // and those whose key a pending row holds are cancelled. A put-back that
    // fails is logged and the others go on. Fails only when the give-up fails.
    DbResult<StaleJobSweep> sweep_stale_jobs(std::int64_t now);
    // Start-up repair of every running row left by an earlier run: pending
    // again at now + 30 s, with the same key rules as the sweep. Fails only
    // when the running rows cannot be read.
    DbResult<InterruptedJobRepair> repair_interrupted_jobs(std::int64_t now);
    // Done and cancelled rows with updated_at < cutoff; returns the count.
    DbResult<std::int64_t> delete_finished_jobs_before(std::int64_t cutoff);
    // Events of every persona and kind with created_at < cutoff.
    DbResult<std::int64_t> delete_events_before(std::int64_t cutoff);
    // Circle memories last reinforced before high_cutoff (importance "high")
    // or before other_cutoff (any other importance).
    DbResult<std::int64_t> prune_circle_memories(std::int64_t high_cutoff, std::int64_t other_cutoff);
    // Folds each persona's "chat_reply" events older than `cutoff` into one
    // event per local date and half-day (two or more events make a group);
    // each group's delete and insert is one transaction. A failure ends the
    // fold there; groups already folded stay folded.
    ReplyFold fold_reply_events(std::int64_t cutoff);
};

}  // namespace orvane::storage
