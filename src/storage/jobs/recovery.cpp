#include "storage/jobs/recovery.h"

#include <spdlog/spdlog.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "storage/jobs/producers.h"
#include "storage/store_jobs.h"
#include "storage/store_meta.h"
#include "util/clock.h"
#include "util/result.h"
#include "util/textutil.h"

namespace orvane::storage::jobs {

namespace {

constexpr std::int64_t kResumeDelaySecs = 30;

// The reply marker of a chat reply round: its batch and watermarks.
struct PendingReply {
    std::int64_t sid = 0;
    std::int64_t prev = 0;
    std::int64_t up_to = 0;
    std::int64_t max_id = 0;
};

std::optional<std::int64_t> int64_member(const nlohmann::json& object, const char* name) {
    const auto member = object.find(name);
    if (member == object.end() || !member->is_number_integer()) {
        return std::nullopt;
    }
    if (member->is_number_unsigned() &&
        member->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
    }
    return member->get<std::int64_t>();
}

PendingReply parse_pending_reply(const std::string& text) {
    const auto json = nlohmann::json::parse(text, nullptr, false);
    PendingReply marker;
    if (!json.is_object()) {
        return marker;
    }
    marker.sid = int64_member(json, "sid").value_or(0);
    marker.prev = int64_member(json, "prev").value_or(0);
    marker.up_to = int64_member(json, "up_to").value_or(0);
    marker.max_id = int64_member(json, "max_id").value_or(marker.up_to);
    return marker;
}

void repair_jobs(Store& store, std::int64_t now) {
    auto repaired = store.jobs().repair_interrupted_jobs(now);
    if (!repaired) {
        spdlog::warn("[jobs] 恢复中断任务失败: {}", repaired.error().display());
        return;
    }
    const std::int64_t total = repaired->put_back + repaired->superseded;
    if (total > 0) {
        spdlog::info("[jobs] 恢复 {} 个中断中的异步任务", total);
    }
}

}  // namespace

std::optional<std::int64_t> reply_marker_prev(const std::string& marker_text) {
    const PendingReply marker = parse_pending_reply(marker_text);
    if (marker.sid == 0) {
        return std::nullopt;
    }
    return marker.prev;
}

namespace {

void recover_pending_replies(Store& store, std::int64_t now) {
    // Read in full before any marker goes.
    auto markers = store.meta().scan_meta_prefix(kPendingReplyPrefix);
    if (!markers) {
        spdlog::warn("[read] 恢复标记读取失败: {}", markers.error().display());
        return;
    }
    std::int64_t recovered = 0;
    for (const auto& [key, value] : *markers) {
        // Every marker is used up, whatever follows.
        (void)store.meta().delete_meta(key);
        const std::string persona_id =
            key.starts_with(kPendingReplyPrefix) ? key.substr(kPendingReplyPrefix.size()) : std::string();
        const std::optional<std::int64_t> prev = reply_marker_prev(value);
        if (!prev || persona_id.empty()) {
            continue;
        }
        util::warn_if_failed(store.meta().set_meta("chat_read_" + persona_id, std::to_string(*prev)),
                             "[read] 已读水位没回滚上");
        schedule_read_job(store, persona_id, now + kResumeDelaySecs);
        spdlog::info("[read] {} 关机前有已读未回的消息，水位回滚至 {} 并安排补答",
                     util::clip_text(persona_id, 16), *prev);
        ++recovered;
    }
    if (recovered > 0) {
        spdlog::info("[jobs] 补答 {} 个关机前未落地的回复", recovered);
    }
}

}  // namespace

std::unique_ptr<JobsThread> recover_jobs(JobsContext context) {
    Store& store = *context.store;
    const std::int64_t now = util::now_secs();
    repair_jobs(store, now);
    recover_pending_replies(store, now);
    auto thread = std::make_unique<JobsThread>(std::move(context));
    thread->start();
    return thread;
}

}  // namespace orvane::storage::jobs
