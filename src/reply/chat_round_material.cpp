#include "reply/chat_round_material.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "character/away_note.h"
#include "character/clip_scenes.h"
#include "character/faceid_gallery.h"
#include "memory/transcript.h"
#include "storage/image_files.h"
#include "storage/store.h"
#include "util/local_dates.h"
#include "util/textutil.h"

namespace orvane::reply {

namespace {

using nlohmann::json;

constexpr std::int64_t kJustRepliedSecs = 120;
constexpr std::size_t kNewestPhotos = 4;

bool contains(std::span<const std::int64_t> ids, std::int64_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// What a quote shows of its text: enough to tell which line it answers, and
// a batch of long quotes stays far from the largest body a gateway takes.
constexpr std::size_t kQuoteShownChars = 500;

// "这条是引用了「{}」回的：" for a quoted reply whose quote has a non-blank content.
std::string quote_prefix(std::string_view extra) {
    const json parsed = json::parse(extra, nullptr, false);
    if (!parsed.is_object()) {
        return {};
    }
    auto quote = parsed.find("quote");
    if (quote == parsed.end() || !quote->is_object()) {
        return {};
    }
    auto content = quote->find("content");
    if (content == quote->end() || !content->is_string()) {
        return {};
    }
    const std::string& text = content->get_ref<const std::string&>();
    if (util::trim_white_space(text).empty()) {
        return {};
    }
    return fmt::format("这条是引用了「{}」回的：", memory::cut_with_remark(text, kQuoteShownChars, "引用"));
}

// The photo as a captioned picture; none when its file cannot be shown.
std::optional<json> photo_message(const HistoryInput& input, const storage::StoredMessage& message,
                                  bool in_batch) {
    std::optional<std::string> url = storage::model_image_data_url(input.app.data_dir, message.image);
    if (!url) {
        return std::nullopt;
    }
    const std::string key = fmt::format("asset_msg_{}", message.id);
    const bool from_user = message.role == "user";
    std::string caption = in_batch ? fmt::format("（{}：这是 {} 刚发的新照片，请就这张图回应）", key, "TA")
                          : from_user ? fmt::format("（{}：{} 发的照片）", key, "TA")
                                      : fmt::format("（{}：这是你刚发的照片）", key);
    if (from_user) {
        const gateway::FaceAppHandle handle{input.app.resource_dir, input.app.data_dir};
        if (auto faces = character::recognize_faces_async(input.app.runtime, input.store, input.persona_id,
                                                          message.image, handle, !input.active_persona)) {
            if (std::string described = character::describe_faces(*faces); !described.empty()) {
                caption = fmt::format("{}\n{}", caption, described);
            }
            if (faces->annotated_image) {
                url = faces->annotated_image;
            }
        }
    }
    if (std::string_view text = util::trim_white_space(message.content); !text.empty()) {
        caption = fmt::format("{} {}", caption, text);
    }
    json content = json::array();
    content.push_back(json{{"type", "text"}, {"text", caption}});
    content.push_back(json{{"type", "image_url"}, {"image_url", json{{"url", *url}}}});
    return json{{"role", message.role}, {"content", std::move(content)}};
}

}  // namespace

std::string chat_read_key(std::string_view persona_id) {
    return fmt::format("chat_read_{}", persona_id);
}

std::string pending_reply_key(std::string_view persona_id) {
    return fmt::format("pending_reply_{}", persona_id);
}

std::string pending_reply_json(const PendingReply& marker) {
    // nlohmann's object keeps its keys sorted: max_id, prev, sid, ts, up_to.
    return json{{"sid", marker.sid},
                {"up_to", marker.up_to},
                {"prev", marker.prev},
                {"max_id", marker.max_id},
                {"ts", marker.ts}}
        .dump();
}

std::string_view lead_sentence(std::int64_t secs_since_last_reply) {
    return secs_since_last_reply < kJustRepliedSecs
               ? "你正拿着手机和TA聊天，刚回完就又看到 TA 发来的新消息，接着回"
               : "你刚看到手机，准备回复朋友的消息";
}

std::string scene_line(std::int64_t now, std::int64_t secs_since_last_reply,
                       std::optional<LowInfoKind> kind) {
    std::string hint;
    if (kind) {
        hint = fmt::format("\n{}", low_info_hint(*kind));
    }
    return fmt::format("（现在是 {}，{}）{}", util::local_time_line(now),
                       lead_sentence(secs_since_last_reply), hint);
}

std::int64_t secs_since_last_reply(std::span<const storage::StoredMessage> session, std::int64_t now) {
    for (auto it = session.rbegin(); it != session.rend(); ++it) {
        if (it->role == "assistant") {
            std::int64_t secs = 0;
            if (__builtin_sub_overflow(now, it->created_at, &secs)) {
                return now < it->created_at ? std::numeric_limits<std::int64_t>::min()
                                            : std::numeric_limits<std::int64_t>::max();
            }
            return secs;
        }
    }
    return std::numeric_limits<std::int64_t>::max();
}

character::Presence round_presence(character::CompanionStates& companions, storage::Store& store,
                                   std::string_view persona_id, std::int64_t now) {
    character::Presence presence;
    {
        std::lock_guard lock(companions.mutex);
        presence = character::presence_snapshot(companions.state_for(std::string(persona_id)));
    }
    character::away_note_text(presence, store, persona_id, now);
    if (!presence.away) {
        presence.activity_clip_desc = character::clip_desc(persona_id, presence.activity_clip);
    }
    return presence;
}

std::vector<std::int64_t> photo_message_ids(std::span<const storage::StoredMessage> window,
                                            std::span<const std::int64_t> unread_ids) {
    std::vector<std::int64_t> ids;
    for (auto it = window.rbegin(); it != window.rend() && ids.size() < kNewestPhotos; ++it) {
        if (!it->image.empty()) {
            ids.push_back(it->id);
        }
    }
    for (const storage::StoredMessage& message : window) {
        if (!message.image.empty() && contains(unread_ids, message.id) && !contains(ids, message.id)) {
            ids.push_back(message.id);
        }
    }
    return ids;
}

std::vector<json> build_history(const HistoryInput& input, std::span<const storage::StoredMessage> window) {
    const std::vector<std::int64_t> photos = photo_message_ids(window, input.unread_ids);
    std::vector<json> history;
    for (const storage::StoredMessage& message : window) {
        if (message.channel != "wechat") {
            continue;
        }
        if (message.role == "assistant" && (message.kind == "sticker" || message.kind == "redpacket")) {
            continue;
        }
        const bool in_batch = message.role == "user" && contains(input.unread_ids, message.id);
        if (contains(photos, message.id)) {
            if (auto photo = photo_message(input, message, in_batch)) {
                history.push_back(std::move(*photo));
                continue;
            }
        }
        std::string line;
        if (in_batch && !message.image.empty()) {
            const std::string_view text = util::trim_white_space(message.content);
            line = text.empty() ? std::string("TA 刚发了一张新照片")
                                : fmt::format("TA 刚发了一张新照片，配文：{}", text);
        } else {
            line = memory::render_message_line(message);
        }
        std::string content = quote_prefix(message.extra) + line;
        if (util::trim_white_space(content).empty()) {
            continue;
        }
        history.push_back(json{{"role", message.role}, {"content", std::move(content)}});
    }
    return history;
}

}  // namespace orvane::reply
