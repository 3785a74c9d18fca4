#pragma once
// Removal of the transcript labels ("【3月5日 07:05 · TA】") and the bracketed
// asides that the model imitates in what the character says. Pure; any
// thread. A text without labels or brackets comes back unchanged.

#include <string>
#include <string_view>

namespace orvane::util {

// Whether the text between two label brackets is a history label: a speaker
// ("TA", "你"), or a time ("刚刚", "5 分钟前", "今天 07:05", "3 天前 07:05",
// "3月5日 07:05", "2026年3月5日 07:05") optionally followed by " · " and a
// speaker.
bool is_history_label(std::string_view inner);

// Drops the labels in "【】" or "〔〕" at the start, one after another. White
// space that followed the last removed label stays.
std::string strip_leading_history_labels(std::string_view text);

// Drops the last label in "〔〕" together with everything after it, repeatedly
// (a model that continued the transcript loses its invented continuation).
std::string strip_trailing_history_labels(std::string_view text);

// Drops "[...]" notes and stray "]"; an unclosed "[" drops the rest.
std::string strip_square_brackets(std::string_view text);

// Drops balanced asides in any of ( < [ （ 【 〔 closed by any of ) > ] ） 】 〕,
// nesting counted. An unclosed aside stays as written; white space is left
// as it is.
std::string strip_stage_directions(std::string_view text);

}  // namespace orvane::util
