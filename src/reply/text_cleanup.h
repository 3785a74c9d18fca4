#pragma once
// What the reply rounds do to the model's text before it is shown or
// stored. Pure; any thread.

#include <string>
#include <string_view>

namespace orvane::reply {

// The history labels at the start and at the end, angle-bracket markup,
// square-bracket notes and bracketed asides removed, in that order, then
// trimmed.
std::string clean_model_text(std::string_view text);

// The final text, or the empty text when it only repeats what she already
// said during the tool rounds: with all white space removed it equals the
// said text or is contained in it. (A final text that goes beyond the said
// text is kept.) Either text empty: the final text unchanged.
std::string drop_repeated_final_text(std::string_view final_text, std::string_view already_sent);

}  // namespace orvane::reply
