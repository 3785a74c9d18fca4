#include "reply/relation_words.h"

#include <algorithm>
#include <array>
#include <string>

#include "util/textutil.h"
#include "util/utf8.h"

namespace orvane::reply {

namespace {

// Matched whole and case-sensitively: these name a person by reference.
constexpr auto kPersonReferenceWords = std::to_array<std::string_view>(
    {"TA",   "ta",   "他",   "她",   "朋友本人", "用户",   "本人", "我",        "妈妈",   "爸爸",
     "母亲", "父亲", "我妈", "我爸", "老妈",     "老爸",   "奶奶", "爷爷",      "外婆",   "外公",
     "姥姥", "姥爷", "老公", "老婆", "男朋友",   "女朋友", "对象", "伴侣",      "未婚夫", "未婚妻",
     "儿子", "女儿", "宝宝", "孩子", "闺蜜",     "死党",   "挚友", "最好的朋友"});
static_assert(kPersonReferenceWords.size() == 38);

constexpr auto kCoreWords = std::to_array<std::string_view>(
    {"妈妈", "爸爸", "母亲", "父亲", "我妈", "我爸",   "老妈",   "老爸",       "奶奶", "爷爷",   "外婆",
     "外公", "姥姥", "姥爷", "老公", "老婆", "男朋友", "女朋友", "对象",       "伴侣", "未婚夫", "未婚妻",
     "儿子", "女儿", "宝宝", "孩子", "闺蜜", "死党",   "挚友",   "最好的朋友", "家人", "亲人",   "亲属"});
static_assert(kCoreWords.size() == 33);

constexpr auto kBackgroundWords =
    std::to_array<std::string_view>({"路人", "陌生人", "背景", "过客", "服务员", "店员", "司机", "导游"});
static_assert(kBackgroundWords.size() == 8);

constexpr auto kPartnerWords = std::to_array<std::string_view>(
    {"老公", "老婆", "男朋友", "女朋友", "对象", "伴侣", "恋人", "未婚夫", "未婚妻"});
static_assert(kPartnerWords.size() == 9);

constexpr auto kContactWords = std::to_array<std::string_view>(
    {"搂抱", "拥抱", "抱", "挽手", "挽着", "牵手", "贴脸", "靠肩", "靠在", "接吻", "亲", "依偎"});
static_assert(kContactWords.size() == 12);

std::string lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        util::utf8_append_lower(out, util::utf8_next(text, pos));
    }
    return out;
}

}  // namespace

bool contains_any_of(std::string_view text, std::span<const std::string_view> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view word) { return text.find(word) != std::string_view::npos; });
}

bool is_partner_relation(std::string_view relation) {
    return contains_any_of(lower(relation), kPartnerWords);
}

bool is_friend_self(std::string_view display_name, std::string_view relation) {
    if (relation.find("朋友本人") != std::string_view::npos) {
        return true;
    }
    if (relation == "用户" || relation == "本人" || relation == "我" || relation == "TA") {
        return true;
    }
    return display_name.find("朋友本人") != std::string_view::npos;
}

RelationCircle relation_circle(std::string_view relation) {
    const std::string_view trimmed = util::trim_white_space(relation);
    if (trimmed.empty()) {
        return RelationCircle::Social;
    }
    if (std::find(kPersonReferenceWords.begin(), kPersonReferenceWords.end(), trimmed) !=
        kPersonReferenceWords.end()) {
        return RelationCircle::Core;
    }
    const std::string lowered = lower(trimmed);
    if (contains_any_of(lowered, kCoreWords)) {
        return RelationCircle::Core;
    }
    if (contains_any_of(lowered, kBackgroundWords)) {
        return RelationCircle::Background;
    }
    // Colleagues, classmates, friends, neighbours and the rest.
    return RelationCircle::Social;
}

std::string_view relation_circle_label(RelationCircle circle) {
    switch (circle) {
        case RelationCircle::Core:
            return "核心圈";
        case RelationCircle::Social:
            return "社交圈";
        case RelationCircle::Background:
            return "背景圈";
    }
    return "社交圈";
}

bool has_intimate_contact(std::string_view description) {
    return contains_any_of(lower(description), kContactWords);
}

std::optional<storage::StoredMessage> next_unread_user_note(std::span<const storage::StoredMessage>& rest,
                                                            std::int64_t note_watermark) {
    while (!rest.empty()) {
        const storage::StoredMessage& message = rest.front();
        rest = rest.subspan(1);
        if (message.id > note_watermark && message.channel == "note" && message.kind == "note" &&
            message.role == "user") {
            return message;
        }
    }
    return std::nullopt;
}

}  // namespace orvane::reply
