// The moments view of the chat page: the feed page by page, pictures, the
// user's own posts, likes and deletes, and comments.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdint>
#include <system_error>

#include "commands/command_support.h"
#include "moments/comments.h"
#include "moments/publish.h"
#include "storage/image_files.h"
#include "storage/store_moments.h"

namespace orvane::commands {

namespace {

constexpr std::uint64_t kDefaultPageSize = 30;

CommandResult get_moments(Call& call) {
    const character::Persona active = call.active_persona();
    const std::uint64_t limit = call.opt_count("limit").value_or(kDefaultPageSize);
    const auto author = call.opt_text("author");
    auto rows = call.store().moments().list_moments(
        static_cast<std::int64_t>(std::min<std::uint64_t>(limit, INT64_MAX)), call.opt_integer("beforeId"),
        author ? std::optional<std::string_view>(*author) : std::nullopt);
    if (!rows) {
        spdlog::warn("[moments] 读朋友圈失败: {}", rows.error().display());
        return nlohmann::json::array();
    }
    return moments::moment_view_items(*rows, active, call.store());
}

CommandResult post_user_moment(Call& call) {
    moments::UserMoment moment;
    ORVANE_TRY(content, limited_text(call.text("content"), kMomentLimit));
    moment.content = std::move(*content);
    moment.visibility = call.opt_text("visibility");
    moment.visible_to = call.opt_texts("visibleTo");
    if (auto pictures = call.opt_bytes_list("images")) {
        if (pictures->size() > moments::kMaxUserMomentPictures) {
            return std::unexpected(std::string("一条动态最多 9 张图"));
        }
        for (const auto& picture : *pictures) {
            if (auto refused = picture_refusal(picture)) {
                return std::unexpected(std::move(*refused));
            }
        }
        moment.pictures = std::move(*pictures);
    }
    auto id =
        moments::publish_user_moment(call.store(), call.services().data_dir, call.active_persona(), moment);
    if (!id) {
        return std::unexpected(std::move(id.error()));
    }
    return nlohmann::json(*id);
}

CommandResult like_moment(Call& call) {
    // The page's like button needs no answer; a like that was not stored just does not show.
    if (auto liked = call.store().moments().like_moment(call.integer("id"), "user"); !liked) {
        spdlog::debug("[moments] 点赞未保存: {}", liked.error().display());
    }
    return nlohmann::json(nullptr);
}

CommandResult unlike_moment(Call& call) {
    if (auto unliked = call.store().moments().unlike_moment(call.integer("id"), "user"); !unliked) {
        spdlog::debug("[moments] 取消点赞未保存: {}", unliked.error().display());
    }
    return nlohmann::json(nullptr);
}

CommandResult delete_moment(Call& call) {
    const std::int64_t id = call.integer("id");
    storage::Store& store = call.store();
    auto moment = store.moments().get_moment(id);
    if (!moment) {
        return std::unexpected(moment.error().display());
    }
    if (!*moment) {
        return std::unexpected(std::string("动态不存在"));
    }
    if ((*moment)->persona_id != "user") {
        return std::unexpected(std::string("只能删除自己发的动态"));
    }
    auto images = store.moments().delete_moment(id);
    if (!images) {
        return std::unexpected(images.error().display());
    }
    if (!*images) {
        return std::unexpected(std::string("动态不存在"));
    }
    const std::string_view list = **images;
    for (std::size_t start = 0; !list.empty() && start <= list.size();) {
        const std::size_t end = std::min(list.find(',', start), list.size());
        if (auto path = storage::image_path(call.services().data_dir, list.substr(start, end - start))) {
            // The rows are gone; a file left behind only takes space.
            std::error_code ignored;
            std::filesystem::remove(*path, ignored);
        }
        start = end + 1;
    }
    return nlohmann::json(nullptr);
}

CommandResult moment_images(Call& call) {
    nlohmann::json urls = nlohmann::json::array();
    auto moment = call.store().moments().get_moment(call.integer("id"));
    if (!moment || !*moment) {
        return urls;
    }
    const std::string_view list = (*moment)->image;
    for (std::size_t start = 0; !list.empty() && start <= list.size();) {
        const std::size_t end = std::min(list.find(',', start), list.size());
        if (auto url = stored_picture_url(call.services().data_dir, list.substr(start, end - start))) {
            urls.push_back(std::move(*url));
        }
        start = end + 1;
    }
    return urls;
}

CommandResult comment_on_moment(Call& call) {
    ORVANE_TRY(text, limited_text(call.text("text"), kCommentLimit));
    auto comments = moments::comment_on_moment(call.store(), call.active_persona(), call.integer("id"), *text,
                                               call.opt_text("replyTo"));
    if (!comments) {
        return std::unexpected(std::move(comments.error()));
    }
    return std::move(*comments);
}

}  // namespace

void bind_moment_commands(Bodies& bodies) {
    bodies["get_moments"] = get_moments;
    bodies["post_user_moment"] = post_user_moment;
    bodies["like_moment"] = like_moment;
    bodies["unlike_moment"] = unlike_moment;
    bodies["delete_moment"] = delete_moment;
    bodies["moment_images"] = moment_images;
    bodies["comment_on_moment"] = comment_on_moment;
}

}  // namespace orvane::commands
