#include "util/utf8.h"

#include <utf8proc.h>

namespace orvane::util {

char32_t utf8_next(std::string_view text, std::size_t& pos) {
    if (pos >= text.size()) {
        return 0;
    }
    utf8proc_int32_t cp = 0;
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos);
    utf8proc_ssize_t used = utf8proc_iterate(bytes, static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
    if (used <= 0 || cp < 0) {
        pos += 1;
        return U'\uFFFD';
    }
    pos += static_cast<std::size_t>(used);
    return static_cast<char32_t>(cp);
}

void utf8_append(std::string& out, char32_t c) {
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

std::size_t utf8_char_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); ++count) {
        utf8_next(text, pos);
    }
    return count;
}

std::u32string utf8_decode(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        out.push_back(utf8_next(text, pos));
    }
    return out;
}

std::string utf8_encode(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) {
        utf8_append(out, c);
    }
    return out;
}

bool is_valid_utf8(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        utf8proc_int32_t cp = 0;
        const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos);
        utf8proc_ssize_t used =
            utf8proc_iterate(bytes, static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
        if (used <= 0 || cp < 0) {
            return false;
        }
        pos += static_cast<std::size_t>(used);
    }
    return true;
}

bool is_letter_or_digit(char32_t c) {
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO:
            return true;
        default:
            return false;
    }
}

void utf8_append_lower(std::string& out, char32_t c) {
    // utf8proc gives the simple mapping, which differs from the full one only
    // for U+0130 (a dotted capital I lowers to "i" and a combining dot).
    if (c == 0x130) {
        utf8_append(out, U'i');
        utf8_append(out, 0x307);
        return;
    }
    utf8_append(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
}

std::string_view utf8_prefix(std::string_view text, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < n && pos < text.size(); ++i) {
        utf8_next(text, pos);
    }
    return text.substr(0, pos);
}

}  // namespace orvane::util
