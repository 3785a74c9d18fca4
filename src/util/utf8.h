#pragma once
// UTF-8 walking shared by the text helpers. A "character" is a Unicode scalar
// value. Invalid bytes decode as U+FFFD one byte at a time, so every input
// makes progress and nothing reads past the end.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::util {

// Decodes the character starting at `pos`, advances `pos` past it.
char32_t utf8_next(std::string_view text, std::size_t& pos);

void utf8_append(std::string& out, char32_t c);

std::size_t utf8_char_count(std::string_view text);

std::u32string utf8_decode(std::string_view text);
std::string utf8_encode(std::u32string_view text);

bool is_valid_utf8(std::string_view text);

// A letter or a digit in the Unicode sense (general categories L* and N*).
bool is_letter_or_digit(char32_t c);

// Appends the full lower-case mapping of c (two characters for U+0130).
void utf8_append_lower(std::string& out, char32_t c);

// The first `n` characters of the text (all of it when it is shorter).
std::string_view utf8_prefix(std::string_view text, std::size_t n);

}  // namespace orvane::util
