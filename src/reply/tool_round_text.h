#pragma once
// "先说后做": when the model answers with text and tool calls at once, she
// says the text first, as chat bubbles paced like typing, and acts after.
// The chat reply's model loop and the promise round use it; the promise
// round also sends its final bubbles with send_chat_bubbles.
//
// Threading: runs on the caller's task and blocks for the pauses; each
// Store call locks for itself.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "reply/pacing.h"
#include "tools/tool.h"

namespace orvane::storage {
class Store;
}

namespace orvane::reply {

// Where her words go. The references live for the call.
struct SayTarget {
    const tools::ToolApp& app;
    storage::Store& store;
    std::string_view persona_id;    // the events, the notification gate
    std::string_view persona_name;  // the notification's title
    std::int64_t session_id = 0;
};

// For each bubble in order: stored as her chat text (assistant, "wechat",
// "text", created at `created_at`, else the time of that insert), passed
// through the notification gate, sent as a "message" companion-say (without
// msg_id when the insert failed), then 400 to 999 ms of pause, also after
// the last. Gives the bubbles shown (all of them).
std::vector<std::string> send_chat_bubbles(const SayTarget& target, std::span<const std::string> bubbles,
                                           std::optional<std::int64_t> created_at, const Sleep& sleep);

// The text of a tool round, cleaned and cut into bubbles, sent as above and
// logged; gives the bubbles joined with "\n", empty when cleaning left
// nothing (then nothing is stored, shown or logged).
std::string send_tool_round_text(const SayTarget& target, std::string_view text,
                                 std::optional<std::int64_t> reply_time, const Sleep& sleep);

}  // namespace orvane::reply
