#pragma once
// Recent chat as prompt text: the last day's read chat window, one message
// as a line, the transcript block with its heading, the speaker labels of
// result listings, the note-length guard, the photo-failed note and the
// character budgets that keep listings and memory sections short.
//
// Pure readers: nothing here writes or logs. A failed store query counts as
// no rows or an absent meta value. Lengths and budgets count characters
// (Unicode scalar values), never bytes. Any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/records/messages.h"

namespace orvane::storage {
class Store;
}

namespace orvane::character {
struct Persona;
}

namespace orvane::memory {

inline constexpr std::int64_t kChatWindowSecs = 86400;
inline constexpr std::size_t kChatWindowMessages = 40;
inline constexpr std::size_t kChatWindowChars = 8000;
// What the unread batch of a reply round may carry in all: two messages of
// the largest length a chat message may have.
inline constexpr std::size_t kUnreadBatchChars = 20'000;
inline constexpr std::size_t kNoteMaxChars = 4000;
inline constexpr std::size_t kListingBudgetChars = 1200;

// The greeting round's transcript heading (6 lines).
inline constexpr std::string_view kGreetingTranscriptHeading =
    "\n\n你们最近的聊天（接得上茬就自然接着聊，别重复问）:\n";
inline constexpr std::size_t kGreetingTranscriptLines = 6;

// The persona's read chat ("wechat") messages of the last day, oldest
// first: at most the newest 40, and older ones only while the contents
// counted from the newest stay within 8000 characters (the message that
// crosses the limit is kept whole).
std::vector<storage::StoredMessage> recent_chat_messages(storage::Store& store, std::string_view persona_id,
                                                         std::int64_t now);

// The reply round's window: the read chat window with every message of the
// unread batch in it, whatever its age or length. When the batch's contents
// total more than 20000 characters, the longest are cut to an equal share of
// what the shorter leave, with "…（这条后面还有 {} 字，太长没全看）". The
// batch counts first against the window's 40 messages and 8000 characters,
// so that older read history gives way to it.
std::vector<storage::StoredMessage> reply_chat_window(storage::Store& store, std::string_view persona_id,
                                                      std::int64_t now,
                                                      std::span<const storage::StoredMessage> batch);

// One message as the prompt line that stands for it (photo, voice, recall,
// note, sticker, red packet, note reply; any other kind: the content as is).
std::string render_message_line(const storage::StoredMessage& message);

// The extra's member when it is a non-empty JSON string; none otherwise.
std::optional<std::string> parse_message_extra(std::string_view extra, std::string_view member);

// The last `max_lines` messages of the chat window, without the character's
// own red packets and stickers, as "{time} {你|朋友}：{text}" lines after the
// heading; empty (no heading) when no line is left.
std::string render_chat_transcript(storage::Store& store, std::string_view persona_id, std::int64_t now,
                                   std::size_t max_lines, std::string_view heading);

// The proactive pass's five-line transcript; `warm` when they talked an
// hour or two ago.
std::string recent_chat_block(storage::Store& store, std::string_view persona_id, std::int64_t now,
                              bool warm);

// Speaker of a memory-search result line: for source "moment" the author
// ("user" → "TA", the persona → "你", else the display name); for a chat
// message the role ("assistant" → "你", else "TA").
std::string speaker_label(std::string_view source, std::string_view who, const character::Persona& persona);

// The first `keep` characters and "…（{what}后面还有 {} 字，太长没全看）"; the
// text itself when it is no longer.
std::string cut_with_remark(std::string_view text, std::size_t keep, std::string_view what);

// Notes over 4000 characters keep their first 4000 and say how many are left.
std::string truncate_note_text(std::string_view note);

// The reminder of a promised photo that failed within the last hour (meta
// "photo_failed_{persona}"); empty otherwise. Reads the clock.
std::string photo_failed_note(storage::Store& store, std::string_view persona_id);

struct CappedLines {
    std::vector<std::string> lines;
    bool truncated = false;
};

// As many whole lines as fit in 1200 characters; a first line that alone is
// longer is cut to 1200 characters and "…".
CappedLines join_lines_capped(std::span<const std::string> lines);

struct SectionItems {
    std::string section;
    std::vector<std::string> items;
};

// Each item costs its characters + 4 against the budget: items that fit
// become "（{section}）{item}" in `kept`, the others go unchanged to
// `overflow` (a later, shorter one may still fit). The budget is lowered by
// what was used.
void fit_section_lines(std::span<const SectionItems> sections, std::int64_t& budget,
                       std::vector<std::string>& kept, std::vector<std::string>& overflow);

// Appends "\n\n【{title}】\n- item\n- item..." and lowers the budget by each
// item's characters + 4, without checking it. Nothing for no items.
void append_titled_section(std::int64_t& budget, std::string& text, std::string_view title,
                           std::span<const std::string> items);

}  // namespace orvane::memory
