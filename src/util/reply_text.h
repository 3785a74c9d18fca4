#pragma once
// Shaping of what the model wrote before it reaches the user. Pure; any thread.

#include <string>
#include <string_view>
#include <vector>

namespace orvane::util {

inline constexpr std::size_t kMaxBubbles = 8;

// Cuts a reply into chat bubbles: one per line, and a further cut after each
// run of "!", "?", "！", "？". Bubbles are trimmed and never empty; past the
// eighth, the rest is joined with "\n" into the eighth.
std::vector<std::string> split_bubbles(std::string_view text);

// Plain text from HTML-like markup: <p>, <div>, <br> (opening or closing, any
// case) become a line feed, other tags vanish, a "<" without ">" stays; no
// more than two line feeds in a row.
std::string strip_angle_tags(std::string_view text);

// Whether the tool calls (JSON text) are a non-empty array of calls to "mutter"
// alone.
bool is_mutter_only(std::string_view tool_calls_json);

}  // namespace orvane::util
