#pragma once
// The long-lived part of the persona context: the rules she keeps when she
// answers, the state of her memory, mood, money, body and health, what the
// user is going through and what she promised, and the hints on reading the
// chat record. In the chat scene the build also fills most of the input's
// facts, which the model turn sends to the gateway.
//
// Never fails: every failed lookup empties only its own part. Any thread;
// each call works on its own input (the Store locks per query).

#include <cstdint>
#include <string>
#include <string_view>

#include "reply/context_records.h"
#include "storage/records/messages.h"

namespace orvane::reply {

inline constexpr std::int64_t kMemoryQueryWindowSecs = 86'400;
inline constexpr std::size_t kMemoryQueryMessages = 6;
inline constexpr std::size_t kMemoryQueryChars = 80;
inline constexpr std::size_t kOffchatItems = 3;
inline constexpr std::size_t kOffchatBudgetChars = 1'200;

struct PersonBlocks {
    std::string rules_text;  // chat and proactive scenes only
    std::string state_text;
    std::string reading_hints;
};

// Writes only into `input.facts` (scene chat).
PersonBlocks build_person_blocks(PersonaContextInput& input);

// A user message she has read that holds text: not a sticker, not blank.
bool is_read_user_text(storage::Store& store, std::string_view persona_id,
                       const storage::StoredMessage& message);

// The text memory retrieval ranks against in the chat scene: the user's last
// six read texts of the last day (stickers and blank ones skipped), each cut
// to 80 characters, oldest first, joined by blanks.
std::string memory_query(storage::Store& store, std::string_view persona_id, std::int64_t now);

// "最近纸条/当面的重点…" with the newest three in-person words and notes of the
// open session worth remembering, within 1,200 characters (the newest line is
// always kept); empty when there is none.
std::string offchat_brief(storage::Store& store, std::string_view persona_id, std::int64_t now);

}  // namespace orvane::reply
