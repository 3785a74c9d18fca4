#include "reply/text_cleanup.h"

#include <spdlog/spdlog.h>

#include "util/history_labels.h"
#include "util/reply_text.h"
#include "util/textutil.h"
#include "util/utf8.h"

namespace orvane::reply {

namespace {

std::u32string without_white_space(std::string_view text) {
    std::u32string kept;
    for (char32_t c : util::utf8_decode(text)) {
        if (!util::is_white_space(c)) {
            kept.push_back(c);
        }
    }
    return kept;
}

}  // namespace

std::string clean_model_text(std::string_view text) {
    std::string cleaned = util::strip_leading_history_labels(text);
    cleaned = util::strip_trailing_history_labels(cleaned);
    cleaned = util::strip_angle_tags(cleaned);
    cleaned = util::strip_square_brackets(cleaned);
    cleaned = util::strip_stage_directions(cleaned);
    return std::string(util::trim_white_space(cleaned));
}

std::string drop_repeated_final_text(std::string_view final_text, std::string_view already_sent) {
    if (final_text.empty() || already_sent.empty()) {
        return std::string(final_text);
    }
    const std::u32string final_bare = without_white_space(final_text);
    const std::u32string sent_bare = without_white_space(already_sent);
    // Only a final text the said text already covers is a repeat; one that
    // contains the said text and goes on says something new.
    if (final_bare == sent_bare || sent_bare.find(final_bare) != std::u32string::npos) {
        spdlog::info("[tool-round] 最终文本与工具轮已发的话重复，丢弃 len={}",
                     util::utf8_char_count(final_text));
        return {};
    }
    return std::string(final_text);
}

}  // namespace orvane::reply
