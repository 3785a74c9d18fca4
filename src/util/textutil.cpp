#include "util/textutil.h"

#include <algorithm>
#include <optional>
#include <string>

#include <utf8proc.h>

#include "util/utf8.h"

namespace orvane::util {

namespace {

bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

bool contains(std::u32string_view set, char32_t c) {
    return set.find(c) != std::u32string_view::npos;
}

constexpr std::u32string_view kPunctuationA = U"，。！？～、：;；,.!?~";
constexpr std::u32string_view kPunctuationB = U"，。！？～、：;；,.!?~「」『』()（）…—";

}  // namespace

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim_white_space_start(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t next = pos;
        if (!is_white_space(utf8_next(text, next))) {
            break;
        }
        pos = next;
    }
    return text.substr(pos);
}

std::string_view trim_white_space_end(std::string_view text) {
    std::size_t end = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        if (!is_white_space(utf8_next(text, pos))) {
            end = pos;
        }
    }
    return text.substr(0, end);
}

std::u32string_view trim_white_space(std::u32string_view text) {
    while (!text.empty() && is_white_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_white_space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

std::string_view trim_white_space(std::string_view text) {
    return trim_white_space_end(trim_white_space_start(text));
}

bool is_blank_char(char32_t c) {
    const auto cp = static_cast<utf8proc_int32_t>(c);
    return is_white_space(c) || utf8proc_category(cp) == UTF8PROC_CATEGORY_CF ||
           utf8proc_get_property(cp)->ignorable;
}

std::string_view trim_blank(std::string_view text) {
    std::size_t begin = text.size();
    std::size_t end = 0;
    std::size_t cluster = 0;
    bool shows = false;
    utf8proc_int32_t state = 0;
    char32_t previous = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t at = pos;
        const char32_t c = utf8_next(text, pos);
        if (at > 0 && utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(previous),
                                                       static_cast<utf8proc_int32_t>(c), &state)) {
            if (shows) {
                begin = std::min(begin, cluster);
                end = at;
            }
            cluster = at;
            shows = false;
        }
        shows = shows || !is_blank_char(c);
        previous = c;
    }
    if (shows) {
        begin = std::min(begin, cluster);
        end = text.size();
    }
    return begin < end ? text.substr(begin, end - begin) : text.substr(0, 0);
}

std::string clip_text(std::string_view text, std::size_t n) {
    std::string joined;
    joined.reserve(text.size());
    std::size_t chars = 0;
    bool gap = false;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        if (is_white_space(utf8_next(text, pos))) {
            gap = !joined.empty();
            continue;
        }
        if (gap) {
            joined.push_back(' ');
            ++chars;
            gap = false;
        }
        joined.append(text.substr(start, pos - start));
        ++chars;
    }
    if (chars <= n) {
        return joined;
    }
    std::string clipped(utf8_prefix(joined, n));
    clipped += "…";
    return clipped;
}

std::string compact_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        const char32_t c = utf8_next(text, pos);
        if (!is_white_space(c) && !contains(kPunctuationB, c)) {
            out.append(text.substr(start, pos - start));
        }
    }
    return out;
}

std::set<CharBigram> char_bigrams(std::string_view text) {
    std::set<CharBigram> pairs;
    std::optional<char32_t> previous;
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = utf8_next(text, pos);
        if (is_white_space(c) || contains(kPunctuationA, c)) {
            continue;
        }
        if (previous) {
            pairs.emplace(*previous, c);
        }
        previous = c;
    }
    return pairs;
}

bool is_digit_string(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        if (!is_ascii_digit(c)) {
            return false;
        }
    }
    return true;
}

std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

}  // namespace orvane::util
