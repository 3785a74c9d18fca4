#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <time.h>

#include <map>
#include <tuple>

#include "storage/store_jobs.h"
#include "storage/store_support.h"
#include "util/clock.h"
#include "util/result.h"
#include "util/utf8.h"

namespace orvane::storage {

namespace {

constexpr std::size_t kStoredErrorChars = 500;
constexpr int kUniqueConstraint = 2067;  // SQLITE_CONSTRAINT_UNIQUE

constexpr std::int64_t kStaleSecs = 1'800;
constexpr std::int64_t kReclaimDelaySecs = 60;
constexpr std::int64_t kRestartDelaySecs = 30;
constexpr std::int64_t kMaxClaims = 3;
constexpr std::int64_t kHalfDaySecs = 43'200;

constexpr std::string_view kSweepGiveUpError = "执行超时未回写且重试次数用尽，自动终止";
constexpr std::string_view kSweepPutBackError = "执行超时未回写（疑似卡死/崩溃），自动回收重试";
constexpr std::string_view kRestartPutBackError = "进程重启，重新排队";
constexpr std::string_view kRestartSupersededError = "进程重启，但同 key 已有新任务接管，本任务作废";

std::string stored_error(std::string_view error) {
    return std::string(util::utf8_prefix(error, kStoredErrorChars));
}

// The text a put-back job gets when a newer job holds its key.
std::string superseded_error(std::string_view error) {
    return fmt::format("{}（同 dedup_key 已有新任务接管，本任务作废）", error);
}

DbResult<void> set_job_cancelled(sql::Connection& connection, std::int64_t id, std::string_view error,
                                 std::int64_t now) {
    return detail::as_void(sql::execute(
        connection,
        "UPDATE async_jobs SET status = 'cancelled', updated_at = ?2, last_error = ?3 WHERE id = ?1", id, now,
        error));
}

struct PutBackCount {
    std::int64_t put_back = 0;
    std::int64_t superseded = 0;
};

// Puts running rows back one by one, newest first: the newest row of a key
// takes it, an older one (or one whose key a pending row already holds)
// fails on the unique index and is cancelled. A row that cannot be written
// is logged and skipped, so one bad row never stops the others.
PutBackCount put_back_running(sql::Connection& connection, const std::vector<std::int64_t>& newest_first,
                              std::int64_t due, std::int64_t updated_at, std::string_view error,
                              std::string_view superseded, std::int64_t now) {
    PutBackCount count;
    for (std::int64_t id : newest_first) {
        auto updated =
            sql::execute(connection,
                         "UPDATE async_jobs SET status = 'pending', trigger_at = ?2, updated_at = ?3, "
                         "last_error = ?4 WHERE id = ?1 AND status = 'running'",
                         id, due, updated_at, error);
        if (updated) {
            count.put_back += *updated;
            continue;
        }
        if (updated.error().code != kUniqueConstraint) {
            spdlog::warn("[jobs] 任务 #{} 放回队列失败: {}", id, updated.error().display());
            continue;
        }
        if (auto cancelled = set_job_cancelled(connection, id, superseded, now); !cancelled) {
            spdlog::warn("[jobs] 取消任务 #{} 失败: {}", id, cancelled.error().display());
            continue;
        }
        ++count.superseded;
    }
    return count;
}

}  // namespace

AsyncJob job_from_row(const sql::Statement& row) {
    AsyncJob job;
    job.id = row.int64_or(0, 0);
    job.job_type = row.text_or(1, "");
    job.persona_id = row.text_or(2, "");
    job.trigger_at = row.int64_or(3, 0);
    job.payload = row.text_or(4, "");
    job.dedup_key = row.text_or(5, "");
    job.status = row.text_or(6, job_status::kPending);
    job.attempts = row.int64_or(7, 0);
    job.created_at = row.int64_or(8, 0);
    job.updated_at = row.int64_or(9, 0);
    job.last_error = row.text_or(10, "");
    return job;
}

namespace {

// A row reader over the columns the lenient job reader expects.
DbResult<AsyncJob> read_job(const sql::Statement& row) {
    return job_from_row(row);
}

DbResult<std::int64_t> first_int64(const sql::Statement& row) {
    return row.get_int64(0);
}

}  // namespace

DbResult<std::int64_t> JobStore::enqueue_job(std::string_view job_type, std::string_view persona_id,
                                             std::int64_t trigger_at, std::string_view payload,
                                             std::string_view dedup_key) {
    std::lock_guard lock(mutex_);
    ORVANE_TRY(transaction, sql::Transaction::begin(connection_, sql::Transaction::Mode::Deferred));
    const std::int64_t now = util::now_secs();
    if (!dedup_key.empty()) {
        // A failed lookup counts as "no pending job": the insert then meets
        // the unique index if one does exist.
        auto existing = sql::query_optional(
            connection_,
            "SELECT id, trigger_at FROM async_jobs WHERE dedup_key = ?1 AND status = 'pending' LIMIT 1",
            [](const sql::Statement& row) -> DbResult<std::pair<std::int64_t, std::int64_t>> {
                return std::pair(row.int64_or(0, 0), row.int64_or(1, 0));
            },
            dedup_key);
        if (existing && *existing) {
            const auto [id, current_trigger] = **existing;
            ORVANE_TRY(updated,
                       sql::execute(connection_,
                                    "UPDATE async_jobs SET trigger_at = ?2, updated_at = ?3, "
                                    "payload = CASE WHEN ?4 = '' THEN payload ELSE ?4 END WHERE id = ?1",
                                    id, std::min(current_trigger, trigger_at), now, payload));
            ORVANE_TRY(committed, transaction->commit());
            return id;
        }
    }
    ORVANE_TRY(id, detail::inserted_id(
                       connection_, sql::execute(connection_,
                                                 "INSERT INTO async_jobs (job_type, persona_id, trigger_at, "
                                                 "payload, dedup_key, status, attempts, created_at, "
                                                 "updated_at, last_error) VALUES (?1, ?2, ?3, ?4, ?5, "
                                                 "'pending', 0, ?6, ?6, '')",
                                                 job_type, persona_id, trigger_at, payload, dedup_key, now)));
    ORVANE_TRY(committed, transaction->commit());
    return *id;
}

DbResult<void> JobStore::requeue_job(std::int64_t id, std::string_view error, std::int64_t delay_secs) {
    std::lock_guard lock(mutex_);
    const std::int64_t now = util::now_secs();
    const std::string stored = stored_error(error);
    auto updated = sql::execute(connection_,
                                "UPDATE async_jobs SET status = 'pending', trigger_at = ?2, updated_at = ?3, "
                                "last_error = ?4 WHERE id = ?1",
                                id, now + delay_secs, now, stored);
    if (updated) {
        return {};
    }
    if (updated.error().code != kUniqueConstraint) {
        return std::unexpected(std::move(updated.error()));
    }
    spdlog::warn("[jobs] 任务 #{} 重排队撞同 key 新 pending 任务（UNIQUE），旧任务转 cancelled，由新任务接管",
                 id);
    return set_job_cancelled(connection_, id, superseded_error(stored), now);
}

DbResult<void> JobStore::cancel_job(std::int64_t id, std::string_view error) {
    std::lock_guard lock(mutex_);
    return set_job_cancelled(connection_, id, stored_error(error), util::now_secs());
}

DbResult<void> JobStore::finish_job(std::int64_t id) {
    std::lock_guard lock(mutex_);
    return detail::as_void(sql::execute(
        connection_, "UPDATE async_jobs SET status = 'done', updated_at = ?2, last_error = '' WHERE id = ?1",
        id, util::now_secs()));
}

std::optional<std::int64_t> JobStore::pending_job_trigger_at(std::string_view dedup_key) {
    if (dedup_key.empty()) {
        return std::nullopt;
    }
    std::lock_guard lock(mutex_);
    auto trigger = sql::query_optional(
        connection_, "SELECT trigger_at FROM async_jobs WHERE dedup_key = ?1 AND status = 'pending' LIMIT 1",
        first_int64, dedup_key);
    if (!trigger) {
        return std::nullopt;
    }
    return *trigger;
}

DbResult<std::optional<AsyncJob>> JobStore::get_job(std::int64_t id) {
    std::lock_guard lock(mutex_);
    return sql::query_optional(
        connection_, fmt::format("SELECT {} FROM async_jobs WHERE id = ?1", kJobColumns), read_job, id);
}

DbResult<std::vector<AsyncJob>> JobStore::claim_due_jobs(std::int64_t now, std::size_t limit) {
    std::lock_guard lock(mutex_);
    ORVANE_TRY(transaction, sql::Transaction::begin(connection_, sql::Transaction::Mode::Deferred));
    // Ties of trigger_at go by id, so jobs queued together run in their order.
    ORVANE_TRY(jobs, sql::query_rows(connection_,
                                     fmt::format("SELECT {} FROM async_jobs WHERE status = 'pending' AND "
                                                 "trigger_at <= ?1 ORDER BY trigger_at ASC, id ASC LIMIT ?2",
                                                 kJobColumns),
                                     read_job, now, detail::limit_param(limit)));
    for (const AsyncJob& job : *jobs) {
        ORVANE_TRY(claimed, sql::execute(connection_,
                                         "UPDATE async_jobs SET status = 'running', attempts = attempts + 1, "
                                         "updated_at = ?2 WHERE id = ?1",
                                         job.id, util::now_secs()));
    }
    ORVANE_TRY(committed, transaction->commit());
    return std::move(*jobs);
}

DbResult<StaleJobSweep> JobStore::sweep_stale_jobs(std::int64_t now) {
    std::lock_guard lock(mutex_);
    const std::int64_t stale = now - kStaleSecs;
    StaleJobSweep sweep;
    ORVANE_TRY(given_up, sql::execute(connection_,
                                      "UPDATE async_jobs SET status = 'cancelled', updated_at = ?1, "
                                      "last_error = ?2 WHERE status = 'running' AND updated_at <= ?3 AND "
                                      "attempts >= ?4",
                                      now, kSweepGiveUpError, stale, kMaxClaims));
    sweep.given_up = *given_up;
    ORVANE_TRY(ids, sql::query_rows(connection_,
                                    "SELECT id FROM async_jobs WHERE status = 'running' AND updated_at <= ?1 "
                                    "AND attempts < ?2 ORDER BY id DESC",
                                    first_int64, stale, kMaxClaims));
    const auto count = put_back_running(connection_, *ids, now + kReclaimDelaySecs, now + kReclaimDelaySecs,
                                        kSweepPutBackError, superseded_error(kSweepPutBackError), now);
    sweep.put_back = count.put_back;
    sweep.superseded = count.superseded;
    return sweep;
}

DbResult<InterruptedJobRepair> JobStore::repair_interrupted_jobs(std::int64_t now) {
    std::lock_guard lock(mutex_);
    ORVANE_TRY(ids, sql::query_rows(connection_,
                                    "SELECT id FROM async_jobs WHERE status = 'running' ORDER BY id DESC",
                                    first_int64));
    const auto count = put_back_running(connection_, *ids, now + kRestartDelaySecs, now + kRestartDelaySecs,
                                        kRestartPutBackError, kRestartSupersededError, now);
    return InterruptedJobRepair{count.put_back, count.superseded};
}

DbResult<std::int64_t> JobStore::delete_finished_jobs_before(std::int64_t cutoff) {
    std::lock_guard lock(mutex_);
    ORVANE_TRY(deleted, sql::execute(connection_,
                                     "DELETE FROM async_jobs WHERE status IN ('done', 'cancelled') AND "
                                     "updated_at < ?1",
                                     cutoff));
    return *deleted;
}

DbResult<std::int64_t> JobStore::delete_events_before(std::int64_t cutoff) {
    std::lock_guard lock(mutex_);
    ORVANE_TRY(deleted, sql::execute(connection_, "DELETE FROM events WHERE created_at < ?1", cutoff));
    return *deleted;
}

DbResult<std::int64_t> JobStore::prune_circle_memories(std::int64_t high_cutoff, std::int64_t other_cutoff) {
    std::lock_guard lock(mutex_);
    ORVANE_TRY(deleted,
               sql::execute(connection_,
                            "DELETE FROM circle_memories WHERE (importance = 'high' AND "
                            "last_reinforced < ?1) OR (importance != 'high' AND last_reinforced < ?2)",
                            high_cutoff, other_cutoff));
    return *deleted;
}

namespace {

struct ReplyEvent {
    std::int64_t id = 0;
    std::string persona_id;
    std::int64_t created_at = 0;
};

DbResult<ReplyEvent> reply_event_from_row(const sql::Statement& row) {
    ORVANE_TRY(id, row.get_int64(0));
    ORVANE_TRY(persona_id, row.get_text(1));
    ORVANE_TRY(created_at, row.get_int64(2));
    return ReplyEvent{*id, std::move(*persona_id), *created_at};
}

// A fold group: persona, then the local date and half-day (0 morning,
// 1 afternoon). An instant without a local time groups by its UTC half-day
// under half 2 and is labelled vaguely.
using FoldKey = std::tuple<std::string, std::string, std::int64_t, int>;

struct FoldGroup {
    std::vector<std::int64_t> ids;
    std::int64_t latest = 0;
    int half = 0;
};

FoldKey fold_key(const ReplyEvent& event) {
    const time_t t = static_cast<time_t>(event.created_at);
    struct tm local {};
    if (localtime_r(&t, &local) == nullptr) {
        return {event.persona_id, "", event.created_at / kHalfDaySecs, 2};
    }
    return {event.persona_id,
            fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday), 0,
            local.tm_hour < 12 ? 0 : 1};
}

std::string_view half_day_label(int half) {
    switch (half) {
        case 0:
            return "上午";
        case 1:
            return "下午";
        default:
            return "那阵子";
    }
}

DbResult<void> fold_group(sql::Connection& connection, const std::string& persona_id,
                          const FoldGroup& group) {
    ORVANE_TRY(transaction, sql::Transaction::begin(connection));
    ORVANE_TRY(remove, sql::Statement::prepare(connection, "DELETE FROM events WHERE id = ?1"));
    for (std::int64_t id : group.ids) {
        remove->reset();
        ORVANE_TRY(bound, remove->bind(1, id));
        ORVANE_TRY(removed, remove->run());
    }
    ORVANE_TRY(inserted,
               sql::execute(connection,
                            "INSERT INTO events (persona_id, kind, content, meta_json, ref_id, delta_mood, "
                            "created_at) VALUES (?1, 'chat_reply', ?2, '', NULL, 0, ?3)",
                            persona_id, fmt::format("{}陆陆续续回了 TA 几次消息", half_day_label(group.half)),
                            group.latest));
    return transaction->commit();
}

}  // namespace

ReplyFold JobStore::fold_reply_events(std::int64_t cutoff) {
    std::lock_guard lock(mutex_);
    ReplyFold fold;
    auto events =
        sql::query_rows(connection_,
                        "SELECT id, persona_id, created_at FROM events WHERE kind = 'chat_reply' AND "
                        "created_at < ?1 ORDER BY persona_id ASC, created_at ASC, id ASC",
                        reply_event_from_row, cutoff);
    if (!events) {
        fold.error = std::move(events.error());
        return fold;
    }
    tzset();
    std::map<FoldKey, FoldGroup> groups;
    for (const ReplyEvent& event : *events) {
        const FoldKey key = fold_key(event);
        FoldGroup& group = groups[key];
        if (group.ids.empty()) {
            group.latest = event.created_at;
        }
        group.ids.push_back(event.id);
        group.latest = std::max(group.latest, event.created_at);
        group.half = std::get<3>(key);
    }
    for (const auto& [key, group] : groups) {
        if (group.ids.size() < 2) {
            continue;
        }
        if (auto folded = fold_group(connection_, std::get<0>(key), group); !folded) {
            fold.error = std::move(folded.error());
            return fold;
        }
        ++fold.folded;
    }
    return fold;
}

DbResult<bool> JobStore::job_key_active(std::string_view dedup_key) {
    std::lock_guard lock(mutex_);
    ORVANE_TRY(
        found,
        detail::query_optional_int64(
            connection_,
            "SELECT 1 FROM async_jobs WHERE dedup_key = ?1 AND status IN ('pending','running') LIMIT 1",
            dedup_key));
    return found->has_value();
}

JobStore Store::jobs() {
    return JobStore(*this);
}

}  // namespace orvane::storage
