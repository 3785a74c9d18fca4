#include "storage/profile_text.h"

#include <algorithm>
#include <array>
#include <utility>

#include "util/textutil.h"
#include "util/utf8.h"

namespace orvane::storage {

namespace {

char32_t fold_width(char32_t c) {
    if (c == 0x3000) {
        return U' ';
    }
    if (c >= 0xFF01 && c <= 0xFF5E) {
        return c - 0xFEE0;
    }
    return c;
}

// CJK ideographs count even where the Unicode tables leave them unassigned.
bool is_kept(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || util::is_letter_or_digit(c);
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t pos = text.find(from); pos != std::string::npos;
         pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
}

}  // namespace

std::string normalize_profile_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t c = fold_width(util::utf8_next(text, pos));
        if (is_kept(c)) {
            util::utf8_append_lower(out, c);
        }
    }
    constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kPersons = {{
        {"自己", "ta"},
        {"他的", "ta的"},
        {"她的", "ta的"},
        {"我的", "ta的"},
        {"了张", "张"},
    }};
    for (const auto& [from, to] : kPersons) {
        replace_all(out, from, to);
    }
    return out;
}

std::set<util::CharBigram> text_bigram_set(std::string_view text) {
    std::set<util::CharBigram> pairs;
    std::u32string chars = util::utf8_decode(text);
    for (std::size_t i = 1; i < chars.size(); ++i) {
        pairs.emplace(chars[i - 1], chars[i]);
    }
    return pairs;
}

bool is_near_duplicate_text(std::string_view a, std::string_view b) {
    if (a == b) {
        return true;
    }
    if (a.empty() || b.empty()) {
        return false;
    }
    auto pairs_a = text_bigram_set(a);
    auto pairs_b = text_bigram_set(b);
    const auto& smaller = pairs_a.size() <= pairs_b.size() ? pairs_a : pairs_b;
    const auto& larger = pairs_a.size() <= pairs_b.size() ? pairs_b : pairs_a;
    std::size_t shared = 0;
    for (const auto& pair : smaller) {
        shared += larger.count(pair);
    }
    if (!smaller.empty()) {
        double jaccard =
            static_cast<double>(shared) / static_cast<double>(pairs_a.size() + pairs_b.size() - shared);
        if (jaccard >= 0.6) {
            return true;
        }
    }
    return smaller.size() >= 2 && shared == smaller.size();
}

}  // namespace orvane::storage
