#include "app/job_executor.h"

#include <spdlog/spdlog.h>

#include <array>
#include <utility>

#include <fmt/format.h>

#include "app/seams.h"

namespace orvane::app {
namespace {

constexpr std::array<std::string_view, 4> kMomentJobTypes = {"moment_post", "moment_history",
                                                             "moment_reaction", "moment_generate"};

}  // namespace

AppJobExecutor::AppJobExecutor(std::shared_ptr<storage::Store> store, JobHandlers handlers)
    : store_(std::move(store)),
      read_(std::move(handlers.chat_round)),
      note_read_(std::move(handlers.note_read)),
      moments_(std::move(handlers.moments)),
      comment_replies_(std::move(handlers.comment_replies)) {}

util::Result<void, std::string> AppJobExecutor::run(const storage::AsyncJob& job) {
    if (job.job_type == "read_reply") {
        return read_.run(*store_, job.persona_id);
    }
    if (job.job_type == "note_read") {
        if (note_read_) {
            return note_read_(job);
        }
        return std::unexpected(not_built("the note reply round").message);
    }
    for (std::string_view type : kMomentJobTypes) {
        if (job.job_type != type) {
            continue;
        }
        if (auto handler = moments_.find(type); handler != moments_.end() && handler->second) {
            return handler->second(job);
        }
        return std::unexpected(not_built(fmt::format("the moments job {}", type)).message);
    }
    return std::unexpected(fmt::format("未知异步任务类型: {}", job.job_type));
}

void AppJobExecutor::reply_to_comments(std::string_view persona_id,
                                       const std::vector<storage::jobs::CommentReplyPayload>& replies) {
    if (comment_replies_) {
        comment_replies_(persona_id, replies);
        return;
    }
    spdlog::warn("[jobs] {}: {} 条评论回复未处理 ({})", not_built("the moment comment replies").message,
                 replies.size(), persona_id);
}

}  // namespace orvane::app
