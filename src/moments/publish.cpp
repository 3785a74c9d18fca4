#include "moments/publish.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "character/persona_catalogue.h"
#include "moments/reactions.h"
#include "storage/image_files.h"
#include "storage/records/moments.h"
#include "storage/store_events.h"
#include "storage/store_moments.h"
#include "util/clock.h"
#include "util/textutil.h"

namespace orvane::moments {

namespace {

using nlohmann::json;

constexpr std::string_view kUserPostIntent = "朋友发的动态";

std::string comment_author_name(std::string_view id, std::string_view moment_author,
                                const character::Persona& active) {
    if (id == "companion") {
        return std::string(moment_author);
    }
    if (id == "user") {
        return "user";
    }
    return character::persona_display_name(id, active);
}

std::string reply_to_name(std::string_view id, std::string_view moment_author,
                          const character::Persona& active) {
    if (id.empty()) {
        return "";
    }
    if (id == "companion") {
        return std::string(moment_author);
    }
    return character::persona_display_name(id, active);
}

}  // namespace

void emit_moments_updated(platform::EventSink& events, std::int64_t moment_id) {
    nlohmann::ordered_json payload;
    payload["moment_id"] = moment_id;
    if (auto sent = events.emit("moments-updated", payload); !sent) {
        spdlog::debug("[moments] moments-updated 未送达: {}", sent.error());
    }
}

std::optional<std::int64_t> publish_moment(storage::Store& store, platform::EventSink& events,
                                           const std::filesystem::path& data_dir,
                                           const character::Persona& active, const tools::MomentPost& post) {
    std::optional<std::string> file;
    if (post.picture) {
        file = storage::save_image_file(data_dir, *post.picture, "m");
    }
    auto id = store.moments().add_moment(post.persona_id, post.kind, post.content, post.source_intent,
                                         file.value_or(""), post.visibility, "");
    if (!id) {
        spdlog::warn("[moment] 发布失败 pid={} kind={}: {}", post.persona_id, post.kind,
                     id.error().display());
        if (file) {
            // Nothing names the saved picture now; an orphan file would only take space.
            if (auto path = storage::image_path(data_dir, *file)) {
                std::error_code ignored;
                std::filesystem::remove(*path, ignored);
            }
        }
        return std::nullopt;
    }
    util::warn_if_failed(store.events().add_event(post.persona_id, "moment_post",
                                                  util::clip_text(post.content, 80), std::nullopt, 0),
                         "[moment] 动态事件记录失败");
    if (file) {
        storage::save_image_asset(data_dir, store, post.persona_id, *file, "moment", *id, post.content);
    }
    emit_moments_updated(events, *id);
    if (post.visibility == "public") {
        schedule_moment_reactions(store, active, *id, post.persona_id, post.content, post.source_intent, "",
                                  util::now_secs());
    }
    return *id;
}

util::Result<std::int64_t, std::string> publish_user_moment(storage::Store& store,
                                                            const std::filesystem::path& data_dir,
                                                            const character::Persona& active,
                                                            const UserMoment& moment) {
    const std::string content(util::trim_white_space(moment.content));
    if (content.empty()) {
        return std::unexpected(std::string("内容不能为空"));
    }
    std::string visibility = "public";
    if (moment.visibility == "selected" || moment.visibility == "to_user") {
        visibility = *moment.visibility;
    }
    std::string visible_to;
    if (visibility == "selected") {
        nlohmann::json ids = nlohmann::json::array();
        for (const std::string& id : moment.visible_to.value_or(std::vector<std::string>{})) {
            if (!id.empty()) {
                ids.push_back(id);
            }
        }
        if (ids.empty()) {
            return std::unexpected(std::string("指定人可见需要至少选一个人"));
        }
        visible_to = ids.dump();
    }
    std::vector<std::string> names;
    for (const auto& picture : moment.pictures) {
        if (auto name = storage::save_image_file(data_dir, picture, "m")) {
            names.push_back(std::move(*name));
        }
    }
    std::string image;
    for (const std::string& name : names) {
        image += (image.empty() ? "" : ",") + name;
    }
    auto id = store.moments().add_moment("user", "user_post", content, kUserPostIntent, image, visibility,
                                         visible_to);
    if (!id) {
        return std::unexpected(id.error().display());
    }
    if (!names.empty()) {
        storage::save_image_asset(data_dir, store, "user", names.front(), "moment", *id, content);
    }
    if (visibility != "to_user") {
        schedule_moment_reactions(store, active, *id, "user", content, kUserPostIntent, visible_to,
                                  util::now_secs());
    }
    return *id;
}

json moment_comment_view(const storage::MomentComment& comment, std::string_view author_name,
                         const character::Persona& active) {
    json view;
    view["author"] = comment_author_name(comment.author, author_name, active);
    view["author_pid"] = comment.author;
    view["content"] = comment.content;
    view["created_at"] = comment.created_at;
    view["reply_to"] = reply_to_name(comment.reply_to, author_name, active);
    view["reply_to_pid"] = comment.reply_to;
    return view;
}

json moment_comment_list(storage::Store& store, const storage::Moment& moment,
                         const character::Persona& active) {
    json list = json::array();
    const std::string author = character::persona_display_name(moment.persona_id, active);
    if (auto comments = store.moments().list_moment_comments(moment.id)) {
        for (const auto& comment : *comments) {
            list.push_back(moment_comment_view(comment, author, active));
        }
    }
    return list;
}

json moment_comment_list(storage::Store& store, std::int64_t moment_id, const character::Persona& active) {
    auto moment = store.moments().get_moment(moment_id);
    if (moment && *moment) {
        return moment_comment_list(store, **moment, active);
    }
    // The moment is gone (or unreadable): its comments are shown under no author.
    json list = json::array();
    if (auto comments = store.moments().list_moment_comments(moment_id)) {
        for (const auto& comment : *comments) {
            list.push_back(moment_comment_view(comment, "", active));
        }
    }
    return list;
}

std::int64_t image_count(std::string_view image_list) {
    if (image_list.empty()) {
        return 0;
    }
    return static_cast<std::int64_t>(std::count(image_list.begin(), image_list.end(), ',')) + 1;
}

json moment_view_items(std::span<const storage::Moment> moments, const character::Persona& active,
                       storage::Store& store) {
    json items = json::array();
    for (const storage::Moment& moment : moments) {
        if (!moment.persona_id.empty() && moment.persona_id != "user" && moment.persona_id != active.id) {
            continue;
        }
        json likers = json::array();
        if (auto authors = store.moments().moment_likers(moment.id)) {
            for (const std::string& pid : *authors) {
                json liker;
                liker["pid"] = pid;
                liker["name"] = character::persona_display_name(pid, active);
                likers.push_back(std::move(liker));
            }
        }
        json item;
        item["id"] = moment.id;
        item["persona_id"] = moment.persona_id;
        item["author"] = character::persona_display_name(moment.persona_id, active);
        item["content"] = moment.content;
        item["source_intent"] = moment.source_intent;
        item["created_at"] = moment.created_at;
        item["likes"] = moment.likes;
        item["likers"] = std::move(likers);
        item["comments"] = moment_comment_list(store, moment, active);
        item["has_image"] = !moment.image.empty();
        item["image_count"] = image_count(moment.image);
        item["visibility"] = moment.visibility;
        item["visible_to"] = moment.visible_to;
        items.push_back(std::move(item));
    }
    return items;
}

}  // namespace orvane::moments
