#include "moments/initial_history.h"

#include <spdlog/spdlog.h>

#include <fmt/format.h>

#include "moments/generate.h"
#include "moments/scheduler.h"
#include "storage/store_jobs.h"
#include "storage/store_messages.h"
#include "storage/store_meta.h"
#include "storage/store_moments.h"

namespace orvane::moments {

namespace {

constexpr std::int64_t kRequeueSecs = 3600;

std::string history_job_key(std::string_view pid, std::int64_t anchor) {
    return fmt::format("moment_history_job:{}:{}", pid, anchor);
}

}  // namespace

util::Result<void, std::string> save_initial_history_state(storage::Store& store,
                                                           const Initialization& state) {
    if (auto saved = store.meta().set_meta(kInitialHistoryKey, initial_history_state_json(state)); !saved) {
        return std::unexpected(saved.error().display());
    }
    return {};
}

util::Result<void, std::string> ensure_initial_history_job(storage::Store& store, std::string_view persona_id,
                                                           std::int64_t now) {
    const auto stored = store.meta().get_meta(kInitialHistoryKey);
    if (!stored) {
        return {};
    }
    ORVANE_TRY(marker, parse_initial_history_state(*stored));
    if (marker->done || marker->pid != persona_id) {
        return {};
    }
    const std::string key = history_job_key(marker->pid, marker->anchor);
    auto active = store.jobs().job_key_active(key);
    if (!active) {
        return std::unexpected(active.error().display());
    }
    if (*active || (marker->last_enqueue != 0 && now - marker->last_enqueue < kRequeueSecs)) {
        return {};
    }
    marker->last_enqueue = now;
    ORVANE_TRY(saved, save_initial_history_state(store, *marker));
    auto queued = store.jobs().enqueue_job(storage::job_type::kMomentHistory, marker->pid, now,
                                           initial_history_state_json(*marker), key);
    if (!queued) {
        return std::unexpected(queued.error().display());
    }
    return {};
}

Generation arrival_moment_key(std::string_view pid, std::int64_t anchor) {
    return Generation{fmt::format("moment_arrival:{}:{}", pid, anchor), "breath", anchor, 0, false, true};
}

util::Result<void, std::string> post_arrival_moment(storage::Store& store, const Initialization& state) {
    auto exists = store.moments().moment_generated_exists(arrival_moment_key(state.pid, state.anchor).key);
    if (!exists) {
        return std::unexpected(exists.error().display());
    }
    if (!*exists) {
        return std::unexpected(std::string("搬来第一天的动态尚未发布，保留初始化任务"));
    }
    Initialization done = state;
    done.done = true;
    ORVANE_TRY(saved, save_initial_history_state(store, done));
    spdlog::info("[moments] 初始历史完成：搬来第一天的动态已发布（{}）", state.pid);
    return {};
}

util::Result<bool, std::string> fresh_installation(storage::Store& store, std::string_view persona_id) {
    // Cheapest first: an installation in use has a moment after its first day.
    auto moments = store.moments().list_moments(1, std::nullopt, std::nullopt);
    if (!moments) {
        return std::unexpected(moments.error().display());
    }
    if (!moments->empty()) {
        return false;
    }
    auto chats = store.messages().count_wechat_messages(persona_id);
    if (!chats) {
        return std::unexpected(chats.error().display());
    }
    if (*chats > 0) {
        return false;
    }
    auto latest = store.messages().latest_message_per_persona();
    if (!latest) {
        return std::unexpected(latest.error().display());
    }
    return latest->empty();
}

util::Result<void, std::string> start_initial_history(storage::Store& store, std::string_view persona_id,
                                                      std::int64_t now) {
    std::lock_guard lock(moments_scheduler_lock());
    if (store.meta().get_meta(kInitialHistoryKey)) {
        return {};
    }
    ORVANE_TRY(fresh, fresh_installation(store, persona_id));
    if (!*fresh) {
        return {};
    }
    ORVANE_TRY(saved,
               save_initial_history_state(store, Initialization{std::string(persona_id), now, false, 0}));
    return ensure_initial_history_job(store, persona_id, now);
}

util::Result<void, std::string> run_moment_history_job(const MomentsApp& app, const storage::AsyncJob& job) {
    ORVANE_TRY(marker, parse_initial_history_state(job.payload));
    if (marker->pid != job.persona_id) {
        return std::unexpected(std::string("初始化角色不匹配"));
    }
    if (app.active_persona().id != marker->pid) {
        return {};
    }
    const Generation arrival = arrival_moment_key(marker->pid, marker->anchor);
    ORVANE_TRY(generated, generate_moment(app, job.persona_id, arrival));
    auto exists = app.store->moments().moment_generated_exists(arrival.key);
    if (!exists) {
        return std::unexpected(exists.error().display());
    }
    if (!*exists) {
        return std::unexpected(std::string("搬来第一天的动态未发布，保持可重试"));
    }
    std::lock_guard lock(moments_scheduler_lock());
    if (app.active_persona().id != marker->pid) {
        return {};
    }
    return post_arrival_moment(*app.store, *marker);
}

}  // namespace orvane::moments
