#pragma once
// The door into the feed: her finished posts (publish_moment) and the user's
// (publish_user_moment), and the feed items and comment lists the pages get.
//
// Threading: any thread; each store call locks the connection for itself.
// publish_user_moment saves (and may recompress) pictures on the caller's
// thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "character/persona.h"
#include "platform/event_sink.h"
#include "storage/records/moments.h"
#include "storage/store.h"
#include "tools/tool.h"

namespace orvane::moments {

// At most this many pictures in one post of the user.
inline constexpr std::size_t kMaxUserMomentPictures = 9;

// Stores her post with its picture (saved under "m"), records the event
// "moment_post", registers the picture as asset_moment_{id}, tells the pages
// ("moments-updated") and, for a public post, lets the other personas react.
// None when the store refused it (the day's two public posts, a failed
// insert), logged as "[moment] 发布失败 ...".
std::optional<std::int64_t> publish_moment(storage::Store& store, platform::EventSink& events,
                                           const std::filesystem::path& data_dir,
                                           const character::Persona& active, const tools::MomentPost& post);

struct UserMoment {
    std::string content;
    std::optional<std::string> visibility;
    std::optional<std::vector<std::string>> visible_to;
    std::vector<std::vector<std::uint8_t>> pictures;
};

// The user's post: the new id, or the page's text ("内容不能为空", "指定人可见
// 需要至少选一个人", a picture's refusal, the store's error).
util::Result<std::int64_t, std::string> publish_user_moment(storage::Store& store,
                                                            const std::filesystem::path& data_dir,
                                                            const character::Persona& active,
                                                            const UserMoment& moment);

// One comment as the page shows it; `author_name` is the moment author's.
nlohmann::json moment_comment_view(const storage::MomentComment& comment, std::string_view author_name,
                                   const character::Persona& active);
// The moment's comments, oldest first; empty when they cannot be read.
nlohmann::json moment_comment_list(storage::Store& store, const storage::Moment& moment,
                                   const character::Persona& active);
// The moment's comments by id (an empty list when it is gone).
nlohmann::json moment_comment_list(storage::Store& store, std::int64_t moment_id,
                                   const character::Persona& active);

// The feed items of the moments the user sees (the user's own, the active
// persona's and those of nobody yet), in the input order.
nlohmann::json moment_view_items(std::span<const storage::Moment> moments, const character::Persona& active,
                                 storage::Store& store);

// 0 for an empty list, else the pieces between commas (empty ones counted).
std::int64_t image_count(std::string_view image_list);

// Tells the pages that a moment changed; a page that does not hear it
// refreshes later by itself.
void emit_moments_updated(platform::EventSink& events, std::int64_t moment_id);

}  // namespace orvane::moments
