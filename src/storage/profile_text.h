#pragma once
// The comparison form of profile sentences and the near-duplicate rule that
// decides whether two of them say the same thing. Pure; any thread.

#include <set>
#include <string>
#include <string_view>

#include "util/textutil.h"

namespace orvane::storage {

// Full-width forms folded to ASCII, everything but letters, digits and CJK
// ideographs dropped, lower-cased, and the persons unified ("她的", "我的"
// -> "ta的", "自己" -> "ta", "了张" -> "张"). Unicode tables: utf8proc's.
std::string normalize_profile_text(std::string_view text);

// Every pair of neighbouring characters; empty below two characters.
std::set<util::CharBigram> text_bigram_set(std::string_view text);

// On two comparison forms: equal, or pair overlap (Jaccard) of at least 0.6,
// or every pair of the shorter (at least two pairs) found in the longer.
bool is_near_duplicate_text(std::string_view a, std::string_view b);

}  // namespace orvane::storage
