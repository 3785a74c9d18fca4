#include "reply/low_info.h"

#include <array>
#include <string>

#include "util/textutil.h"
#include "util/utf8.h"

namespace orvane::reply {

namespace {

// Said after the interjection and laugh hints: a bare "嗯" in answer to
// something that mattered may get a light poke instead of a full stop.
constexpr std::string_view kFollowUpNote =
    "另外，如果 TA 这个「嗯/哦/哈哈」是对你刚说的一件正事的回应、眼看天就要凉了，你可以像真人一样轻轻"
    "戳一下（「就嗯？」「笑啥」）或者自然翻篇、带一句你自己的事——仍然要短（一两句），但别只会接球、从不"
    "给料；纯收尾（晚安/表情/打招呼）就别硬聊。";

std::string with_follow_up(std::string_view hint) {
    return std::string(hint) + std::string(kFollowUpNote);
}

constexpr std::u32string_view kInterjections = U"嗯哦啊哈呃唉嘿么呢呀哎行好耶嚯噢诶啧嘻";
constexpr std::u32string_view kLaughs = U"哈嘿嘻";
constexpr std::array<std::string_view, 14> kGreetings = {
    "hi",   "hey",  "hello", "嗨",   "嗨喽",   "你好",   "哈喽",
    "早安", "晚安", "在的",  "在吗", "早上好", "下午好", "晚上好",
};

bool is_emoji(char32_t c) {
    return (c >= 0x1F000 && c <= 0x1FAFF) || (c >= 0x2600 && c <= 0x27BF) || c == 0x200D || c == 0xFE0F;
}

bool is_interjection(char32_t c) {
    return kInterjections.find(c) != std::u32string_view::npos;
}

}  // namespace

std::string_view low_info_kind_name(LowInfoKind kind) {
    switch (kind) {
        case LowInfoKind::EmotionOnly:
            return "EmotionOnly";
        case LowInfoKind::OneCharYesNo:
            return "OneCharYesNo";
        case LowInfoKind::Laugh:
            return "Laugh";
        case LowInfoKind::Greeting:
            return "Greeting";
    }
    return "EmotionOnly";
}

std::optional<LowInfoKind> interjection_kind_of_text(std::string_view content) {
    const std::u32string decoded = util::utf8_decode(content);
    const std::u32string_view t = util::trim_white_space(std::u32string_view(decoded));
    if (t.empty()) {
        return std::nullopt;
    }
    bool any_emoji = false;
    bool only_emoji = true;
    for (char32_t c : t) {
        if (is_emoji(c)) {
            any_emoji = true;
        } else if (!util::is_white_space(c)) {
            only_emoji = false;
        }
    }
    if (any_emoji && only_emoji) {
        return LowInfoKind::EmotionOnly;
    }
    if (t.size() < 5) {
        bool any_interjection = false;
        bool all_interjection_or_emoji = true;
        bool laughs = false;
        for (char32_t c : t) {
            if (is_interjection(c)) {
                any_interjection = true;
                laughs = laughs || kLaughs.find(c) != std::u32string_view::npos;
            } else if (!is_emoji(c)) {
                all_interjection_or_emoji = false;
            }
        }
        if (any_interjection && all_interjection_or_emoji) {
            return laughs ? LowInfoKind::Laugh : LowInfoKind::OneCharYesNo;
        }
    }
    std::string lowered;
    for (char32_t c : t) {
        util::utf8_append_lower(lowered, c);
    }
    for (std::string_view greeting : kGreetings) {
        if (lowered == greeting) {
            return LowInfoKind::Greeting;
        }
    }
    return std::nullopt;
}

std::optional<LowInfoKind> interjection_kind(const storage::StoredMessage* message) {
    if (message == nullptr) {
        return std::nullopt;
    }
    return interjection_kind_of_text(message->content);
}

std::string_view low_info_hint(LowInfoKind kind) {
    switch (kind) {
        case LowInfoKind::EmotionOnly:
            return "TA 只发了个表情——不用展开成完整对话：回一个极短的自然回应（几个字或一个表情就够，别超过 "
                   "6 "
                   "个字，别解释表情含义，别反问）。";
        case LowInfoKind::OneCharYesNo: {
            static const std::string hint = with_follow_up(
                "TA 只回了个语气词（嗯/哦/哈）——默认接住即可：极短（几个字，别超过 6 "
                "个字，别追问「怎么了」「为什么」，别展开话题）。");
            return hint;
        }
        case LowInfoKind::Laugh: {
            static const std::string hint = with_follow_up(
                "TA 只是笑了一下——跟着笑一下或轻描淡写接住即可：极短（别超过 6 "
                "个字，别把笑当成话题展开）。");
            return hint;
        }
        case LowInfoKind::Greeting:
            return "TA 简单打了个招呼——自然回应一下即可：极短（别超过 8 个字，别展开话题、别连续反问）。";
    }
    return {};
}

}  // namespace orvane::reply
