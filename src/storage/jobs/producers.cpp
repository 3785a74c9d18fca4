#include "storage/jobs/producers.h"

#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include "storage/jobs/job_executor.h"
#include "storage/store_jobs.h"
#include "util/clock.h"
#include "util/textutil.h"

namespace orvane::storage::jobs {

namespace {

// nlohmann::json keeps members sorted by name and dumps compactly.
nlohmann::json optional_text(const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

void schedule_read_job(Store& store, std::string_view persona_id, std::int64_t trigger_at) {
    auto queued = store.jobs().enqueue_job(job_type::kReadReply, persona_id, trigger_at, "",
                                           "read:" + std::string(persona_id));
    if (!queued) {
        spdlog::warn("[jobs] 安排读手机失败: {}", queued.error().display());
    }
}

void schedule_note_read_job(Store& store, std::string_view persona_id, std::int64_t delay_secs) {
    const std::int64_t delay = delay_secs > 1 ? delay_secs : 1;
    const std::int64_t due = util::now_secs() + delay;
    auto queued = store.jobs().enqueue_job(job_type::kNoteRead, persona_id, due, "",
                                           "note_read:" + std::string(persona_id));
    if (!queued) {
        spdlog::warn("[jobs] 安排看纸条失败: {}", queued.error().display());
    }
    spdlog::info("[note] 安排 {} 看纸条（现实便签），{}s 后（due={}）", util::clip_text(persona_id, 24),
                 delay, due);
}

void schedule_moment_post(Store& store, const MomentPostRequest& request) {
    const nlohmann::json payload = {
        {"kind", request.kind},
        {"content", request.content},
        {"source_intent", request.source_intent},
        {"visibility", request.visibility},
        {"image_prompt", optional_text(request.image_prompt)},
        {"image_use_ref", request.image_use_ref},
        {"ref_asset_id", optional_text(request.ref_asset_id)},
        {"image_home_ref", optional_text(request.image_home_ref)},
    };
    auto queued = store.jobs().enqueue_job(job_type::kMomentPost, request.persona_id, request.trigger_at,
                                           payload.dump(), "");
    if (!queued) {
        spdlog::warn("[jobs] 安排发朋友圈失败: {}", queued.error().display());
    }
}

void schedule_moment_reply(Store& store, std::string_view persona_id, std::int64_t moment_id,
                           std::string_view reply_to, std::string_view commenter_pid,
                           std::string_view comment_text, std::int64_t trigger_at) {
    const nlohmann::json payload = {
        {"moment_id", moment_id},
        {"reply_to", std::string(reply_to)},
        {"commenter_pid", std::string(commenter_pid)},
        {"comment_text", std::string(comment_text)},
    };
    auto queued =
        store.jobs().enqueue_job(job_type::kCommentReply, persona_id, trigger_at, payload.dump(), "");
    if (!queued) {
        spdlog::warn("[jobs] 安排朋友圈回复失败: {}", queued.error().display());
    }
}

std::optional<CommentReplyPayload> parse_comment_reply_payload(std::string_view payload) {
    const auto json = nlohmann::json::parse(payload, nullptr, false);
    if (!json.is_object()) {
        return std::nullopt;
    }
    const auto moment_id = json.find("moment_id");
    const auto reply_to = json.find("reply_to");
    const auto commenter = json.find("commenter_pid");
    const auto text = json.find("comment_text");
    if (moment_id == json.end() || !moment_id->is_number_integer() ||
        (moment_id->is_number_unsigned() && moment_id->get<std::uint64_t>() > INT64_MAX) ||
        reply_to == json.end() || !reply_to->is_string() || commenter == json.end() ||
        !commenter->is_string() || text == json.end() || !text->is_string()) {
        return std::nullopt;
    }
    return CommentReplyPayload{moment_id->get<std::int64_t>(), reply_to->get<std::string>(),
                               commenter->get<std::string>(), text->get<std::string>()};
}

}  // namespace orvane::storage::jobs
