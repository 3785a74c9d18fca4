#include "reply/promise_origin.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "storage/records/messages.h"
#include "storage/store_meta.h"
#include "util/clock.h"
#include "util/dotenv.h"
#include "util/textutil.h"

namespace orvane::reply {

namespace {

constexpr std::int64_t kFarPromiseSecs = 604'800;
constexpr std::int64_t kDaySecs = 86'400;

std::string join(const std::vector<std::string_view>& parts, std::string_view separator) {
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            joined += separator;
        }
        joined += parts[i];
    }
    return joined;
}

std::optional<std::string> mood_line(character::CompanionStates& companions, std::string_view persona_id) {
    std::lock_guard lock(companions.mutex);
    auto found = companions.by_persona.find(std::string(persona_id));
    if (found == companions.by_persona.end()) {
        return std::nullopt;
    }
    const character::Presence presence = character::presence_snapshot(found->second);
    std::string line = fmt::format("许下承诺时你自己：心情{}（强度{}）", origin_mood_label(presence.mood),
                                   static_cast<unsigned>(presence.mood_intensity));
    if (const std::string_view activity = util::trim_white_space(presence.activity); !activity.empty()) {
        line += fmt::format("，正在{}", presence.activity);
    }
    return line;
}

}  // namespace

std::string_view origin_mood_label(character::Mood mood) {
    using character::Mood;
    switch (mood) {
        case Mood::Idle:
            return "平静";
        case Mood::Happy:
            return "开心";
        case Mood::Thinking:
            return "在想事情";
        case Mood::Sleepy:
            return "犯困";
        case Mood::Bored:
            return "无聊";
        case Mood::Lonely:
            return "有点想 TA";
        case Mood::Angry:
            return "生气";
        case Mood::Sad:
            return "难过";
    }
    return "平静";
}

std::string promise_origin_context(storage::Store& store, character::CompanionStates& companions,
                                   std::string_view persona_id,
                                   std::span<const storage::StoredMessage> messages, std::int64_t due_at,
                                   std::string_view channel) {
    std::vector<std::string_view> said;
    for (const storage::StoredMessage& message : messages) {
        if (message.role != "user") {
            continue;
        }
        if (const std::string_view text = util::trim_white_space(message.content); !text.empty()) {
            said.push_back(text);
        }
    }
    // Both differences in Unix seconds: due_at and friend_since are Unix times.
    const std::int64_t now = util::now_secs();
    // now is never negative, so only a due time far in the past overflows.
    std::int64_t ahead = 0;
    if (__builtin_sub_overflow(due_at, now, &ahead) || ahead <= kFarPromiseSecs) {
        return join(said, " / ");
    }
    std::vector<std::string> lines;
    if (!said.empty()) {
        lines.push_back("当时 TA 的话：" + join(said, " / "));
    }
    if (auto mood = mood_line(companions, persona_id)) {
        lines.push_back(std::move(*mood));
    }
    if (auto stored = store.meta().get_meta("friend_since_" + std::string(persona_id))) {
        std::int64_t elapsed = 0;
        auto since = util::parse_i64_text(*stored);
        if (since && !__builtin_sub_overflow(now, *since, &elapsed) && elapsed / kDaySecs > 0) {
            lines.push_back(fmt::format("那时你们已经做了 {} 天朋友", elapsed / kDaySecs));
        }
    }
    lines.push_back(fmt::format("来源通道：{}", channel));
    std::vector<std::string_view> views(lines.begin(), lines.end());
    return join(views, "\n");
}

}  // namespace orvane::reply
