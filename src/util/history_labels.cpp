#include "util/history_labels.h"

#include <vector>

#include "util/textutil.h"
#include "util/utf8.h"

namespace orvane::util {

namespace {

constexpr std::string_view kSeparator = " · ";

bool is_speaker(std::string_view s) {
    return s == "TA" || s == "你";
}

// Two ASCII digits, ":", two ASCII digits; the values are not checked.
bool is_clock(std::string_view s) {
    return s.size() == 5 && is_digit_string(s.substr(0, 2)) && s[2] == ':' && is_digit_string(s.substr(3, 2));
}

std::vector<std::string_view> split(std::string_view s, std::string_view delimiter) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t at = s.find(delimiter);
        if (at == std::string_view::npos) {
            parts.push_back(s);
            return parts;
        }
        parts.push_back(s.substr(0, at));
        s.remove_prefix(at + delimiter.size());
    }
}

bool is_month_day(std::string_view s) {
    const auto parts = split(s, "月");
    return parts.size() == 2 && is_digit_string(parts[0]) && is_digit_string(parts[1]);
}

bool is_dated_label(std::string_view s, std::size_t day_mark) {
    if (!is_clock(s.substr(day_mark + std::string_view("日 ").size()))) {
        return false;
    }
    const auto date = split(s.substr(0, day_mark), "年");
    if (date.size() == 1) {
        return is_month_day(date[0]);
    }
    if (date.size() == 2) {
        return is_digit_string(date[0]) && is_month_day(date[1]);
    }
    return false;
}

bool is_relative_label(std::string_view s) {
    if (s == "刚刚") {
        return true;
    }
    constexpr std::string_view kMinutesAgo = " 分钟前";
    if (s.size() > kMinutesAgo.size() && s.ends_with(kMinutesAgo)) {
        return is_digit_string(s.substr(0, s.size() - kMinutesAgo.size()));
    }
    for (std::string_view day : {"今天 ", "昨天 "}) {
        if (s.starts_with(day)) {
            return is_clock(s.substr(day.size()));
        }
    }
    constexpr std::string_view kDaysAgo = " 天前 ";
    if (const std::size_t at = s.find(kDaysAgo); at != std::string_view::npos) {
        return is_digit_string(s.substr(0, at)) && is_clock(s.substr(at + kDaysAgo.size()));
    }
    return false;
}

constexpr std::u32string_view kAsideOpeners = U"(<[（【〔";
constexpr std::u32string_view kAsideClosers = U")>]）】〕";

}  // namespace

bool is_history_label(std::string_view s) {
    for (;;) {
        if (is_speaker(s)) {
            return true;
        }
        const std::size_t at = s.find(kSeparator);
        if (at == std::string_view::npos || !is_speaker(s.substr(at + kSeparator.size()))) {
            break;
        }
        s = s.substr(0, at);
    }
    if (const std::size_t day_mark = s.find("日 "); day_mark != std::string_view::npos) {
        return is_dated_label(s, day_mark);
    }
    return is_relative_label(s);
}

std::string strip_leading_history_labels(std::string_view text) {
    for (;;) {
        const std::string_view rest = trim_white_space_start(text);
        std::string_view closer;
        if (rest.starts_with("【")) {
            closer = "】";
        } else if (rest.starts_with("〔")) {
            closer = "〕";
        } else {
            break;
        }
        constexpr std::size_t kOpenerSize = std::string_view("【").size();  // both openers are 3 bytes
        const std::size_t close = rest.find(closer, kOpenerSize);
        if (close == std::string_view::npos ||
            !is_history_label(rest.substr(kOpenerSize, close - kOpenerSize))) {
            break;
        }
        text = rest.substr(close + closer.size());
    }
    return std::string(text);
}

std::string strip_trailing_history_labels(std::string_view text) {
    constexpr std::string_view kOpener = "〔";
    constexpr std::string_view kCloser = "〕";
    for (;;) {
        const std::string_view body = trim_white_space_end(text);
        const std::size_t close = body.rfind(kCloser);
        if (close == std::string_view::npos || close < kOpener.size()) {
            break;
        }
        const std::size_t open = body.rfind(kOpener, close - kOpener.size());
        if (open == std::string_view::npos) {
            break;
        }
        const std::size_t inner = open + kOpener.size();
        if (!is_history_label(body.substr(inner, close - inner))) {
            break;
        }
        text = body.substr(0, open);
    }
    return std::string(text);
}

std::string strip_square_brackets(std::string_view text) {
    // The brackets are ASCII, so a byte walk never splits a character.
    std::string out;
    out.reserve(text.size());
    bool inside = false;
    for (char c : text) {
        if (c == '[') {
            inside = true;
        } else if (c == ']') {
            inside = false;
        } else if (!inside) {
            out.push_back(c);
        }
    }
    return out;
}

std::string strip_stage_directions(std::string_view text) {
    std::string out;
    std::string pending;
    out.reserve(text.size());
    std::size_t depth = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        const char32_t c = utf8_next(text, pos);
        const std::string_view bytes = text.substr(start, pos - start);
        if (kAsideOpeners.find(c) != std::u32string_view::npos) {
            if (depth == 0) {
                pending.clear();
            }
            pending.append(bytes);
            ++depth;
        } else if (kAsideClosers.find(c) != std::u32string_view::npos) {
            if (depth == 0) {
                out.append(bytes);
            } else {
                pending.append(bytes);
                if (--depth == 0) {
                    pending.clear();
                }
            }
        } else if (depth > 0) {
            pending.append(bytes);
        } else {
            out.append(bytes);
        }
    }
    if (depth > 0) {
        out.append(pending);
    }
    return out;
}

}  // namespace orvane::util
