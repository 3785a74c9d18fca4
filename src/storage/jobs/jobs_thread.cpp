#include "storage/jobs/jobs_thread.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <iterator>
#include <utility>
#include <vector>

#include "storage/store_jobs.h"
#include "util/clock.h"
#include "util/local_dates.h"
#include "util/result.h"
#include "util/textutil.h"

namespace orvane::storage::jobs {

namespace {

constexpr std::int64_t kFinishedJobsKeepSecs = 604'800;  // 7 days
constexpr std::int64_t kEventsKeepSecs = 7'776'000;      // 90 days
constexpr std::int64_t kCircleHighKeepSecs = 7'776'000;  // 90 days
constexpr std::int64_t kCircleKeepSecs = 2'592'000;      // 30 days
constexpr std::int64_t kReplyFoldAfterSecs = 21'600;     // 6 hours
constexpr std::int64_t kMaxClaims = 3;
constexpr std::size_t kLogClip = 120;

std::int64_t retry_delay_secs(std::int64_t claims) {
    return std::int64_t{60} << std::clamp<std::int64_t>(claims, 0, 30);
}

std::string describe_exception(std::exception_ptr error) {
    try {
        std::rethrow_exception(std::move(error));
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "未知异常";
    }
}

}  // namespace

// What the tasks share with the thread; they hold it by reference count.
struct JobsThread::Shared {
    // Never the runtime: a task may drop the last reference, and the runtime
    // cannot be destroyed from its own threads.
    std::shared_ptr<Store> store;
    std::shared_ptr<JobExecutor> executor;

    std::mutex in_flight_mutex;  // guards in_flight
    std::condition_variable idle;
    std::size_t in_flight = 0;

    // Counts a task in; the returned token counts it out when the task has
    // run or was dropped unrun by a stopped runtime.
    static std::shared_ptr<void> task_token(const std::shared_ptr<Shared>& shared) {
        {
            std::lock_guard lock(shared->in_flight_mutex);
            ++shared->in_flight;
        }
        return std::shared_ptr<void>(nullptr, [shared](void*) { shared->task_ended(); });
    }
    void task_ended() {
        std::lock_guard lock(in_flight_mutex);
        if (--in_flight == 0) {
            idle.notify_all();
        }
    }

    // A re-queue the store refused (a full disk) leaves the job running in
    // the table, where nothing would try it again before a restart: it is
    // held here, to be written again each round, due when it was due.
    struct HeldRequeue {
        std::int64_t id = 0;
        std::string failure;
        std::int64_t due = 0;
    };
    std::mutex held_mutex;  // guards held
    std::vector<HeldRequeue> held;

    DbResult<void> requeue(std::int64_t id, const std::string& failure, std::int64_t delay);
    void write_held_requeues(std::int64_t now);

    void run_job_isolated(const AsyncJob& job);
    void run_comment_reply_group(const std::string& persona_id, const std::vector<AsyncJob>& group);
};

DbResult<void> JobsThread::Shared::requeue(std::int64_t id, const std::string& failure, std::int64_t delay) {
    auto requeued = store->jobs().requeue_job(id, failure, delay);
    if (!requeued) {
        std::lock_guard lock(held_mutex);
        held.push_back(HeldRequeue{id, failure, util::now_secs() + delay});
    }
    return requeued;
}

void JobsThread::Shared::write_held_requeues(std::int64_t now) {
    std::vector<HeldRequeue> waiting;
    {
        std::lock_guard lock(held_mutex);
        waiting.swap(held);
    }
    std::vector<HeldRequeue> refused;
    for (HeldRequeue& entry : waiting) {
        const std::int64_t delay = std::max<std::int64_t>(entry.due - now, 0);
        if (store->jobs().requeue_job(entry.id, entry.failure, delay)) {
            spdlog::info("[jobs] 任务 #{} 补排队成功（{}s 后重试）", entry.id, delay);
        } else {
            refused.push_back(std::move(entry));  // logged when it was first refused
        }
    }
    if (!refused.empty()) {
        std::lock_guard lock(held_mutex);
        held.insert(held.end(), std::make_move_iterator(refused.begin()),
                    std::make_move_iterator(refused.end()));
    }
}

void JobsThread::Shared::run_job_isolated(const AsyncJob& job) {
    const std::int64_t claims = job.attempts + 1;
    std::string failure;
    try {
        auto outcome = executor->run(job);
        if (outcome) {
            if (auto finished = store->jobs().finish_job(job.id); !finished) {
                spdlog::warn("[jobs] 完成任务 #{} 失败: {}", job.id, finished.error().display());
            }
            return;
        }
        failure = std::move(outcome.error());
    } catch (...) {
        failure = fmt::format("任务执行崩溃（panic）: {}", describe_exception(std::current_exception()));
    }
    if (claims >= kMaxClaims) {
        spdlog::warn("[jobs] 任务 #{} {} 已执行 {} 次仍失败，取消任务: {}", job.id, job.job_type, claims,
                     util::clip_text(failure, kLogClip));
        if (auto cancelled = store->jobs().cancel_job(job.id, failure); !cancelled) {
            spdlog::warn("[jobs] 取消任务 #{} 失败: {}", job.id, cancelled.error().display());
        }
        return;
    }
    const std::int64_t delay = retry_delay_secs(claims);
    spdlog::warn("[jobs] 任务 #{} {} 失败（第 {} 次，{}s 后重试）: {}", job.id, job.job_type, claims, delay,
                 util::clip_text(failure, kLogClip));
    if (auto requeued = requeue(job.id, failure, delay); !requeued) {
        spdlog::warn("[jobs] 任务 #{} 重排队失败: {}", job.id, requeued.error().display());
    }
}

void JobsThread::Shared::run_comment_reply_group(const std::string& persona_id,
                                                 const std::vector<AsyncJob>& group) {
    std::vector<CommentReplyPayload> replies;
    for (const AsyncJob& job : group) {
        if (auto reply = parse_comment_reply_payload(job.payload)) {
            replies.push_back(std::move(*reply));
        }
    }
    try {
        executor->reply_to_comments(persona_id, replies);
    } catch (...) {
        spdlog::warn("[jobs] 评论回复组崩溃（panic）: {}，逐条按失败重排",
                     describe_exception(std::current_exception()));
        for (const AsyncJob& job : group) {
            const std::int64_t claims = job.attempts + 1;
            if (claims >= kMaxClaims) {
                util::warn_if_failed(store->jobs().cancel_job(job.id, "评论回复反复崩溃，已终止"),
                                     "[jobs] 取消任务失败");
            } else {
                util::warn_if_failed(requeue(job.id, "评论回复崩溃（panic）", retry_delay_secs(claims)),
                                     "[jobs] 重排任务失败");
            }
        }
        return;
    }
    for (const AsyncJob& job : group) {
        util::warn_if_failed(store->jobs().finish_job(job.id), "[jobs] 任务完成没记上");
    }
}

JobsThread::JobsThread(JobsContext context)
    : shared_(std::make_shared<Shared>()),
      runtime_(std::move(context.runtime)),
      active_persona_id_(std::move(context.active_persona_id)),
      plan_moment_slots_(std::move(context.plan_moment_slots)) {
    shared_->store = std::move(context.store);
    shared_->executor = std::move(context.executor);
}

JobsThread::~JobsThread() {
    stop();
}

void JobsThread::start() {
    if (thread_.joinable()) {
        return;
    }
    {
        std::lock_guard lock(stop_mutex_);
        stopping_ = false;
    }
    thread_ = std::thread([this] { loop(); });
}

void JobsThread::stop() {
    {
        std::lock_guard lock(stop_mutex_);
        stopping_ = true;
    }
    stop_signal_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void JobsThread::loop() {
    for (;;) {
        {
            std::unique_lock lock(stop_mutex_);
            if (stop_signal_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; })) {
                return;
            }
        }
        run_round(util::now_secs());
    }
}

void JobsThread::run_round(std::int64_t now) {
    per_minute(now);
    daily_upkeep(now);
    // Before the janitor, which would put such a job back on its own terms.
    shared_->write_held_requeues(now);
    sweep_stale(now);
    claim_and_dispatch(now);
}

void JobsThread::wait_idle() {
    std::unique_lock lock(shared_->in_flight_mutex);
    shared_->idle.wait(lock, [this] { return shared_->in_flight == 0; });
}

void JobsThread::per_minute(std::int64_t now) {
    const std::int64_t minute = now / 60;
    if (minute == last_minute_) {
        return;
    }
    last_minute_ = minute;
    const std::string persona_id = active_persona_id_ ? active_persona_id_() : std::string();
    auto planned = plan_moment_slots_ ? plan_moment_slots_(*shared_->store, persona_id, now)
                                      : std::unexpected(std::string(kNoMomentSlotPlanner));
    if (!planned) {
        spdlog::warn("[moments] 机会槽评估失败: {}", planned.error());
    }
}

void JobsThread::daily_upkeep(std::int64_t now) {
    const std::string today = util::local_date_string(now);
    if (today == last_day_) {
        return;
    }
    // Set first: a failed step waits for the next day.
    last_day_ = today;
    Store& store = *shared_->store;
    if (auto deleted = store.jobs().delete_finished_jobs_before(now - kFinishedJobsKeepSecs);
        deleted && *deleted > 0) {
        spdlog::info("[jobs] 清理 {} 条已完成异步任务", *deleted);
    }
    if (auto deleted = store.jobs().delete_events_before(now - kEventsKeepSecs); deleted && *deleted > 0) {
        spdlog::info("[life] 滚动清理 {} 条过期事件", *deleted);
    }
    if (auto deleted = store.jobs().prune_circle_memories(now - kCircleHighKeepSecs, now - kCircleKeepSecs);
        deleted && *deleted > 0) {
        spdlog::info("[circle] 清理 {} 条过期圈子记忆", *deleted);
    }
    const ReplyFold fold = store.jobs().fold_reply_events(now - kReplyFoldAfterSecs);
    if (fold.error) {
        spdlog::warn("[life] 回复事件聚合失败: {}", fold.error->display());
    } else if (fold.folded > 0) {
        spdlog::info("[life] 聚合 {} 组历史回复事件", fold.folded);
    }
}

void JobsThread::sweep_stale(std::int64_t now) {
    auto sweep = shared_->store->jobs().sweep_stale_jobs(now);
    if (!sweep) {
        spdlog::warn("[jobs] 巡检失败: {}", sweep.error().display());
        return;
    }
    if (sweep->put_back > 0 || sweep->given_up > 0) {
        spdlog::warn("[jobs] 巡检：回收 {} 个卡死任务，终止 {} 个超限任务", sweep->put_back, sweep->given_up);
    }
    if (sweep->superseded > 0) {
        spdlog::warn("[jobs] 巡检：{} 个卡死任务的 key 已被新任务占用，转 cancelled", sweep->superseded);
    }
}

void JobsThread::claim_and_dispatch(std::int64_t now) {
    auto claimed = shared_->store->jobs().claim_due_jobs(now, kClaimBatch);
    if (!claimed) {
        spdlog::warn("[jobs] 读取到期任务失败: {}", claimed.error().display());
        return;
    }
    // Comment replies go by persona, the groups in order of first claim.
    std::vector<std::pair<std::string, std::vector<AsyncJob>>> groups;
    std::vector<AsyncJob> singles;
    for (AsyncJob& job : *claimed) {
        if (job.job_type != job_type::kCommentReply) {
            singles.push_back(std::move(job));
            continue;
        }
        auto group = std::find_if(groups.begin(), groups.end(),
                                  [&](const auto& entry) { return entry.first == job.persona_id; });
        if (group == groups.end()) {
            groups.emplace_back(job.persona_id, std::vector<AsyncJob>{});
            group = std::prev(groups.end());
        }
        group->second.push_back(std::move(job));
    }
    for (auto& [persona_id, group] : groups) {
        runtime_->post([shared = shared_, token = Shared::task_token(shared_),
                        persona_id = std::move(persona_id),
                        group = std::move(group)] { shared->run_comment_reply_group(persona_id, group); });
    }
    for (AsyncJob& job : singles) {
        runtime_->post([shared = shared_, token = Shared::task_token(shared_), job = std::move(job)] {
            shared->run_job_isolated(job);
        });
    }
}

}  // namespace orvane::storage::jobs
