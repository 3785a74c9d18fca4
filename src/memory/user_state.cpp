#include "memory/user_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "character/persona.h"
#include "character/persona_catalogue.h"
#include "storage/store.h"
#include "storage/store_meta.h"
#include "storage/store_moments.h"
#include "util/local_dates.h"
#include "util/textutil.h"
#include "util/utf8.h"

namespace orvane::memory {

namespace {

constexpr std::array<std::string_view, 5> kTechnicalWords = {"to_user", "public", "private", "selfcheck",
                                                             "自检"};
constexpr std::array<std::string_view, 6> kNotableWords = {"想", "喜欢", "爱", "约定", "明天", "回来"};
constexpr std::array<std::string_view, 7> kOwnNoteWords = {"想你", "喜欢", "爱你", "约定",
                                                           "等你", "陪你", "回来"};

std::string lower(std::string_view text) {
    std::string lowered;
    lowered.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        util::utf8_append_lower(lowered, util::utf8_next(text, pos));
    }
    return lowered;
}

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
    for (auto word : words) {
        if (text.find(word) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

bool looks_technical(std::string_view trimmed) {
    return contains_any(lower(trimmed), kTechnicalWords);
}

// A note of her own is worth showing when it says something more than a notice.
bool own_note_notable(const storage::StoredMessage& message) {
    std::string_view trimmed = util::trim_white_space(message.content);
    if (trimmed.empty() || looks_technical(trimmed)) {
        return false;
    }
    if (util::utf8_char_count(trimmed) <= 59 && !contains_any(trimmed, kOwnNoteWords)) {
        return false;
    }
    return message.kind != "sticker" && message.kind != "redpacket";
}

bool offchat_qualifies(const storage::StoredMessage& message, const OffchatCursor& cursor) {
    if (message.created_at < cursor.since) {
        return false;
    }
    if (message.channel == "inperson") {
        return message.role == "user" && is_offchat_notable(message.content);
    }
    if (message.channel != "note" || message.kind == "say") {
        return false;
    }
    if (message.role == "assistant") {
        return own_note_notable(message);
    }
    return message.id <= cursor.note_watermark && is_offchat_notable(message.content);
}

std::string author_label(std::string_view author, const character::Persona& persona) {
    return author == "user" ? std::string("TA") : character::persona_display_name(author, persona);
}

bool visible_to_persona(const storage::Moment& moment, std::string_view persona_id) {
    if (moment.visibility == "public") {
        return true;
    }
    if (moment.visibility != "selected") {
        return false;
    }
    auto list = nlohmann::json::parse(moment.visible_to, nullptr, false);
    if (!list.is_array()) {
        return false;
    }
    bool found = false;
    for (const auto& entry : list) {
        if (!entry.is_string()) {
            return false;
        }
        found = found || entry.get_ref<const std::string&>() == persona_id;
    }
    return found;
}

bool who_matches(std::string_view who, const storage::Moment& moment, const character::Persona& persona) {
    if (who.empty() || who == "any") {
        return true;
    }
    if (who == "TA" || who == "用户") {
        return moment.persona_id == "user";
    }
    if (who == "我" || who == "你" || who == "自己") {
        return moment.persona_id == persona.id;
    }
    return author_label(moment.persona_id, persona) == who;
}

// The next moment of the cursor that passes visibility, time and `extra`.
template <class Test>
const storage::Moment* next_visible(MomentCursor& cursor, const character::Persona& persona, Test&& extra) {
    if (cursor.used >= cursor.limit) {
        return nullptr;
    }
    while (cursor.next < cursor.moments.size()) {
        const auto& moment = cursor.moments[cursor.next++];
        if (visible_to_persona(moment, persona.id) && moment.created_at >= cursor.since && extra(moment)) {
            ++cursor.used;
            return &moment;
        }
    }
    return nullptr;
}

std::int64_t parse_watermark(const std::optional<std::string>& stored) {
    if (!stored) {
        return 0;
    }
    std::int64_t value = 0;
    const char* end = stored->data() + stored->size();
    auto [ptr, ec] = std::from_chars(stored->data(), end, value);
    return ec == std::errc{} && ptr == end ? value : 0;
}

}  // namespace

std::string user_recent_state_key(std::string_view persona_id) {
    return fmt::format("user_recent_state_{}", persona_id);
}

std::vector<std::string> parse_user_recent_snapshot(storage::Store& store, std::string_view persona_id,
                                                    std::int64_t now) {
    auto stored = store.meta().get_meta(user_recent_state_key(persona_id));
    if (!stored) {
        return {};
    }
    auto snapshot = nlohmann::json::parse(*stored, nullptr, false);
    if (!snapshot.is_object()) {
        return {};
    }
    auto items = snapshot.find("items");
    auto updated_at = snapshot.find("updated_at");
    // A time beyond 64 signed bits is of the wrong type like any non-integer.
    if (items == snapshot.end() || !items->is_array() || updated_at == snapshot.end() ||
        !updated_at->is_number_integer() ||
        (updated_at->is_number_unsigned() && updated_at->get<std::uint64_t>() > INT64_MAX)) {
        return {};
    }
    std::vector<std::string> texts;
    for (const auto& item : *items) {
        if (!item.is_string()) {
            return {};
        }
        texts.push_back(item.get<std::string>());
    }
    // Compared without subtracting from the stored time, which may be extreme.
    if (updated_at->get<std::int64_t>() < now - kUserRecentMaxAgeSecs) {
        return {};
    }
    return texts;
}

std::string user_recent_block(storage::Store& store, std::string_view persona_id, std::int64_t now) {
    auto items = parse_user_recent_snapshot(store, persona_id, now);
    if (items.empty()) {
        return {};
    }
    std::string block = "【TA 近期似乎】\n";
    for (const auto& item : items) {
        block += "· ";
        block += item;
        block += '\n';
    }
    return std::string(util::trim_white_space_end(block));
}

bool is_offchat_notable(std::string_view text) {
    std::string_view trimmed = util::trim_white_space(text);
    if (trimmed.empty() || looks_technical(trimmed)) {
        return false;
    }
    if (util::utf8_char_count(trimmed) >= 12) {
        return true;
    }
    return contains_any(trimmed, kNotableWords);
}

OffchatCursor offchat_cursor(storage::Store& store, std::string_view persona_id,
                             std::span<const storage::StoredMessage> messages, std::int64_t since) {
    return OffchatCursor{messages, since,
                         parse_watermark(store.meta().get_meta(fmt::format("note_read_{}", persona_id))), 0};
}

const storage::StoredMessage* next_offchat_item(OffchatCursor& cursor) {
    while (cursor.next < cursor.messages.size()) {
        const auto& message = cursor.messages[cursor.next++];
        if (offchat_qualifies(message, cursor)) {
            return &message;
        }
    }
    return nullptr;
}

std::string moment_social_suffix(storage::Store& store, const character::Persona& persona,
                                 std::int64_t moment_id) {
    std::string suffix;
    auto likers = store.moments().moment_likers(moment_id);
    if (likers && !likers->empty()) {
        std::string names;
        const std::size_t shown = std::min<std::size_t>(4, likers->size());
        for (std::size_t i = 0; i < shown; ++i) {
            if (i > 0) {
                names += "、";
            }
            names += author_label((*likers)[i], persona);
        }
        suffix += likers->size() > 4 ? fmt::format(" [{} 等赞过]", names) : fmt::format(" [{}赞过]", names);
    }
    auto comments = store.moments().list_moment_comments(moment_id);
    if (comments) {
        const std::size_t first = comments->size() >= 4 ? comments->size() - 3 : 0;
        for (std::size_t i = first; i < comments->size(); ++i) {
            const auto& comment = (*comments)[i];
            suffix += fmt::format(" [{}：{}]", author_label(comment.author, persona),
                                  util::trim_white_space(comment.content));
        }
    }
    return suffix;
}

std::optional<std::string> browse_moment_line(MomentCursor& cursor, const character::Persona& persona,
                                              std::int64_t now, storage::Store& store) {
    const auto* moment = next_visible(cursor, persona, [&](const storage::Moment& m) {
        return who_matches(cursor.who, m, persona) &&
               (cursor.keyword.empty() || m.content.find(cursor.keyword) != std::string::npos);
    });
    if (moment == nullptr) {
        return std::nullopt;
    }
    std::string picture =
        moment->image.empty() ? std::string() : fmt::format(" [配图 asset_moment_{}]", moment->id);
    return fmt::format("- {} {}：{}{}{}", util::date_time_label(moment->created_at, now),
                       author_label(moment->persona_id, persona), util::trim_white_space(moment->content),
                       picture, moment_social_suffix(store, persona, moment->id));
}

std::optional<std::string> moment_memory_line(MomentCursor& cursor, const character::Persona& persona,
                                              std::int64_t now, storage::Store& store) {
    const auto* moment = next_visible(cursor, persona, [](const storage::Moment&) { return true; });
    if (moment == nullptr) {
        return std::nullopt;
    }
    return fmt::format("- {} {}：「{}」{}", util::date_time_label(moment->created_at, now),
                       author_label(moment->persona_id, persona), util::trim_white_space(moment->content),
                       moment_social_suffix(store, persona, moment->id));
}

}  // namespace orvane::memory
