#pragma once
// Helpers of the job queue tests: raw rows, a scripted executor and a jobs
// thread driven round by round on a real encrypted database.

#include <gtest/gtest.h>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "storage/jobs/jobs_thread.h"
#include "storage/store.h"
#include "storage/store_jobs.h"
#include "support/temp_store.h"
#include "util/async_runtime.h"
#include "util/result.h"

namespace orvane::storage::testing {

// Writes the row as given (id chosen by the database); returns its id.
inline std::int64_t insert_job(Store& store, const AsyncJob& job) {
    return store.with_connection([&](sql::Connection& c) {
        auto written =
            sql::execute(c,
                         "INSERT INTO async_jobs (job_type, persona_id, trigger_at, payload, dedup_key, "
                         "status, attempts, created_at, updated_at, last_error) VALUES (?1, ?2, ?3, ?4, "
                         "?5, ?6, ?7, ?8, ?9, ?10)",
                         job.job_type, job.persona_id, job.trigger_at, job.payload, job.dedup_key, job.status,
                         job.attempts, job.created_at, job.updated_at, job.last_error);
        EXPECT_TRUE(written) << written.error().message;
        return c.last_insert_rowid();
    });
}

inline AsyncJob running_job(std::string key, std::int64_t updated_at, std::int64_t attempts = 1) {
    AsyncJob job;
    job.job_type = "read_reply";
    job.persona_id = "p";
    job.dedup_key = std::move(key);
    job.status = "running";
    job.attempts = attempts;
    job.trigger_at = updated_at;
    job.created_at = updated_at;
    job.updated_at = updated_at;
    return job;
}

inline AsyncJob pending_job(std::string key, std::int64_t trigger_at) {
    AsyncJob job = running_job(std::move(key), trigger_at, 0);
    job.status = "pending";
    return job;
}

inline AsyncJob job_of(Store& store, std::int64_t id) {
    auto job = store.jobs().get_job(id);
    EXPECT_TRUE(job && *job) << "no job #" << id;
    return job && *job ? **job : AsyncJob{};
}

// Records what it ran; each job answers through `behaviour` (success when
// unset), each comment group through `group_behaviour`.
class ScriptedExecutor : public jobs::JobExecutor {
public:
    std::function<util::Result<void, std::string>(const AsyncJob&)> behaviour;
    std::function<void(std::string_view)> group_behaviour;

    util::Result<void, std::string> run(const AsyncJob& job) override {
        {
            std::lock_guard lock(mutex_);
            ran_.push_back(job);
        }
        return behaviour ? behaviour(job) : util::Result<void, std::string>();
    }

    void reply_to_comments(std::string_view persona_id,
                           const std::vector<jobs::CommentReplyPayload>& replies) override {
        {
            std::lock_guard lock(mutex_);
            groups_.emplace_back(std::string(persona_id), replies);
        }
        if (group_behaviour) {
            group_behaviour(persona_id);
        }
    }

    std::vector<AsyncJob> ran() const {
        std::lock_guard lock(mutex_);
        return ran_;
    }
    std::vector<std::pair<std::string, std::vector<jobs::CommentReplyPayload>>> groups() const {
        std::lock_guard lock(mutex_);
        return groups_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        ran_.clear();
        groups_.clear();
    }

private:
    mutable std::mutex mutex_;  // guards ran_ and groups_
    std::vector<AsyncJob> ran_;
    std::vector<std::pair<std::string, std::vector<jobs::CommentReplyPayload>>> groups_;
};

// A store, a runtime, a scripted executor and the context of a jobs thread.
struct JobsHarness {
    test::TempStore temp;
    std::shared_ptr<util::AsyncRuntime> runtime = std::make_shared<util::AsyncRuntime>(4);
    std::shared_ptr<ScriptedExecutor> executor = std::make_shared<ScriptedExecutor>();
    std::vector<std::pair<std::string, std::int64_t>> planned;  // (persona, now) per hook call
    std::optional<std::string> planner_error;

    Store& store() { return temp.store(); }

    jobs::JobsContext context() {
        jobs::JobsContext context;
        context.store = temp.shared();
        context.runtime = runtime;
        context.executor = executor;
        context.active_persona_id = [] { return std::string("active"); };
        context.plan_moment_slots = [this](Store&, std::string_view persona_id,
                                           std::int64_t now) -> util::Result<void, std::string> {
            planned.emplace_back(std::string(persona_id), now);
            if (planner_error) {
                return std::unexpected(*planner_error);
            }
            return {};
        };
        return context;
    }
};

// Expects the rows put back: pending, due (and updated) at `due`, with the error.
inline void expect_put_back(Store& store, std::initializer_list<std::int64_t> ids, std::int64_t due,
                            std::string_view error) {
    for (std::int64_t id : ids) {
        const AsyncJob job = job_of(store, id);
        EXPECT_EQ(job.status, "pending") << "job #" << id;
        EXPECT_EQ(job.trigger_at, due) << "job #" << id;
        EXPECT_EQ(job.updated_at, due) << "job #" << id;
        EXPECT_EQ(job.last_error, error) << "job #" << id;
    }
}

// Expects the rows cancelled at `at` with the error.
inline void expect_cancelled(Store& store, std::initializer_list<std::int64_t> ids, std::int64_t at,
                             std::string_view error) {
    for (std::int64_t id : ids) {
        const AsyncJob job = job_of(store, id);
        EXPECT_EQ(job.status, "cancelled") << "job #" << id;
        EXPECT_EQ(job.updated_at, at) << "job #" << id;
        EXPECT_EQ(job.last_error, error) << "job #" << id;
    }
}

}  // namespace orvane::storage::testing
