#pragma once
// The jobs thread: the one consumer of the persistent job queue. Once a
// second it runs the per-minute moments hook, the daily upkeep on a new local
// date, the janitor of silent running jobs, then claims up to eight due jobs
// and hands each to the async runtime as a task of its own (one persona's due
// comment replies together in one task). A failed or throwing job is put
// back after 60 x 2^claims seconds and cancelled at its third failed claim;
// a put-back the store refuses is kept in memory and written again each
// round until the store takes it.
//
// Threading: run_round() is called only by the thread itself, or by a test
// driving rounds by hand without start(). The tasks run on the runtime and
// hold shared references to what they use, so they may outlive this object.
// Ownership: the application keeps the JobsThread for the life of the
// process; stop() exists for tests and for an orderly shutdown.

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "storage/jobs/job_executor.h"
#include "storage/store.h"
#include "util/async_runtime.h"
#include "util/result.h"

namespace orvane::storage::jobs {

// Plans and queues the day's moment slots of a persona at `now`; the moments
// subsystem plugs it in. Called on the jobs thread once per new minute.
using MomentSlotPlanner = std::function<util::Result<void, std::string>(
    Store& store, std::string_view persona_id, std::int64_t now)>;

// The error of the per-minute hook while no planner is plugged in.
inline constexpr std::string_view kNoMomentSlotPlanner = "机会槽规划器未接入";

inline constexpr std::size_t kClaimBatch = 8;

struct JobsContext {
    std::shared_ptr<Store> store;
    std::shared_ptr<util::AsyncRuntime> runtime;
    std::shared_ptr<JobExecutor> executor;  // required
    // The active persona's id, read once per new minute.
    std::function<std::string()> active_persona_id;
    MomentSlotPlanner plan_moment_slots;  // empty: the hook reports kNoMomentSlotPlanner
};

class JobsThread {
public:
    explicit JobsThread(JobsContext context);
    ~JobsThread();
    JobsThread(const JobsThread&) = delete;
    JobsThread& operator=(const JobsThread&) = delete;

    // Starts the thread; its first round comes one second later.
    void start();
    // Ends the loop after the round under way and joins the thread. Tasks
    // already handed out run on.
    void stop();

    // One round at `now` (Unix seconds), without the sleep.
    void run_round(std::int64_t now);
    // Waits until every task handed out so far has written its outcome.
    void wait_idle();

private:
    struct Shared;

    void per_minute(std::int64_t now);
    void daily_upkeep(std::int64_t now);
    void sweep_stale(std::int64_t now);
    void claim_and_dispatch(std::int64_t now);
    void loop();

    std::shared_ptr<Shared> shared_;
    std::shared_ptr<util::AsyncRuntime> runtime_;
    std::function<std::string()> active_persona_id_;
    MomentSlotPlanner plan_moment_slots_;
    std::int64_t last_minute_ = -1;
    std::string last_day_;

    std::mutex stop_mutex_;  // guards stopping_
    std::condition_variable stop_signal_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace orvane::storage::jobs
