#pragma once
// The cutting and loose comparison of texts.
//
// Threading: pure functions; any thread.

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace orvane::util {

// Unicode White_Space.
bool is_white_space(char32_t c);

std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);
std::u32string_view trim_white_space(std::u32string_view text);

// Shows nothing: white space, a format character (zero-width space, joiners,
// word joiner, byte-order mark, bidi marks) or a default-ignorable one
// (variation selectors, tags, Hangul fillers).
bool is_blank_char(char32_t c);

// The text without the grapheme clusters at either end that show nothing
// (only blank characters). A cluster that shows something is kept whole, so
// an emoji keeps its joiners and its closing variation selector or tags.
std::string_view trim_blank(std::string_view text);

// Runs of white space become one blank, none at either end; longer than n
// characters: its first n characters and "…".
std::string clip_text(std::string_view text, std::size_t n);

// Without white space and without the punctuation ，。！？～、：;；,.!?~「」『』()（）…—.
std::string compact_text(std::string_view text);

using CharBigram = std::pair<char32_t, char32_t>;

// Pairs of neighbouring characters once white space and ，。！？～、：;；,.!?~
// are dropped; empty when fewer than two characters remain.
std::set<CharBigram> char_bigrams(std::string_view text);

// True when non-empty and every character is an ASCII digit.
bool is_digit_string(std::string_view text);

// For query values in page addresses: ASCII letters, digits and "-._~" stay;
// every other byte becomes "%" and two upper-case hex digits.
std::string percent_encode(std::string_view text);

}  // namespace orvane::util
