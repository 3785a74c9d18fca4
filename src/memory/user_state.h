#pragma once
// Prompt material about the world around the chat: the user's recent state
// (the "【TA 近期似乎】" block), the words said in person and the notes that
// the off-chat brief picks from, and the lines of the social feed with
// their likes and last comments.
//
// Pure readers: nothing is written or logged; a failed store query counts
// as no rows and unreadable JSON as absent. Any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/records/messages.h"
#include "storage/records/moments.h"

namespace orvane::storage {
class Store;
}

namespace orvane::character {
struct Persona;
}

namespace orvane::memory {

// A snapshot older than this is not shown.
inline constexpr std::int64_t kUserRecentMaxAgeSecs = 1209600;

// "user_recent_state_{persona}".
std::string user_recent_state_key(std::string_view persona_id);

// The items of the stored snapshot in stored order; empty when there is
// none, it does not read, or it was updated more than 14 days before now.
std::vector<std::string> parse_user_recent_snapshot(storage::Store& store, std::string_view persona_id,
                                                    std::int64_t now);

// "【TA 近期似乎】\n· item\n· item"; empty without items.
std::string user_recent_block(storage::Store& store, std::string_view persona_id, std::int64_t now);

// Words that carry feeling or an agreement: 12 characters or more, or a
// shorter text with one of the words of wanting, liking, promising, coming
// back; never a text that looks addressed or technical.
bool is_offchat_notable(std::string_view text);

// Walks a list of messages (oldest first) for the off-chat brief.
struct OffchatCursor {
    std::span<const storage::StoredMessage> messages;
    std::int64_t since = 0;
    std::int64_t note_watermark = 0;  // meta "note_read_{persona}"
    std::size_t next = 0;
};

// A cursor over the messages with the persona's note watermark (0 when
// absent or unreadable).
OffchatCursor offchat_cursor(storage::Store& store, std::string_view persona_id,
                             std::span<const storage::StoredMessage> messages, std::int64_t since);

// The next message since the cursor's time that the brief may show: the
// user's notable in-person words, notable notes of the user that she has
// read, and her own notes that say something; none at the end of the list.
const storage::StoredMessage* next_offchat_item(OffchatCursor& cursor);

// Walks a list of moments (newest first, as the store lists them) for the
// feed lines; at most `limit` lines come out.
struct MomentCursor {
    std::span<const storage::Moment> moments;
    std::int64_t since = 0;
    std::string who;      // browse only: "", "any", "TA", "用户", "我", "你", "自己" or a label
    std::string keyword;  // browse only: a case-sensitive substring, or empty
    std::size_t limit = 0;
    std::size_t next = 0;
    std::size_t used = 0;
};

// " [A、B赞过]" (" [A、B、C、D 等赞过]" past four) and " [author：text]" for
// each of the last three comments; empty when there are neither.
std::string moment_social_suffix(storage::Store& store, const character::Persona& persona,
                                 std::int64_t moment_id);

// The moment browsing lines: "- {time} {author}：{text}{picture}{suffix}" of
// the next moment she may see that passes the since, who and keyword tests.
std::optional<std::string> browse_moment_line(MomentCursor& cursor, const character::Persona& persona,
                                              std::int64_t now, storage::Store& store);

// The recent-moments block's lines: "- {time} {author}：「{text}」{suffix}".
std::optional<std::string> moment_memory_line(MomentCursor& cursor, const character::Persona& persona,
                                              std::int64_t now, storage::Store& store);

}  // namespace orvane::memory
