#pragma once
// Small helpers the command families share.
//
// Threading: pure, except that they read the clock.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "character/persona.h"
#include "commands/dispatcher.h"
#include "util/result.h"

namespace orvane::commands {

// The extra of a message sent with a quote: {"quote":{"content": text}} with
// the quote's "content" as limited_text keeps it, when it is a string that is
// not blank; otherwise the empty text (every other member dropped). A quote
// longer than a chat message is refused with the chat's text.
util::Result<std::string, std::string> quote_extra(const std::optional<nlohmann::json>& quote);

// The active persona when the id is absent or hers; else the built-in
// persona of that id: "没有人设 {} 的内置角色" when there is none, the
// parser's text when its document does not read.
util::Result<character::Persona, std::string> resolve_persona(const character::Persona& active,
                                                              const std::optional<std::string>& persona_id);

// The current Unix seconds, 0 before 1970.
std::int64_t now_or_zero();

// How long a text the user writes may be, in characters after trimming, and
// the refusal past it. Far beyond what a person types: the bound keeps a
// pasted flood out of the store and out of every later request.
struct TextLimit {
    std::size_t max_chars;
    std::string_view refusal;
    // The refusal of a text that is blank once trimmed; empty where a blank
    // text is taken (as nothing).
    std::string_view blank_refusal;
};
inline constexpr TextLimit kNoteLimit{6000, "纸条太长了（6000 字以内），拆短一点再塞", "纸条是空的"};
inline constexpr TextLimit kChatLimit{10'000, "消息太长了（10000 字以内），拆短一点再发", "消息不能为空"};
inline constexpr TextLimit kQuoteLimit{10'000, kChatLimit.refusal, ""};
inline constexpr TextLimit kMomentLimit{2000, "动态太长了（2000 字以内），删短一点再发", "内容不能为空"};
inline constexpr TextLimit kCommentLimit{1000, "评论太长了（1000 字以内），删短一点再发", "评论不能为空"};

// What is kept of a text the user writes: the text trimmed at both ends of
// what shows nothing (white space, zero-width and format characters), which
// is what the limit counts, so that what is stored and sent on is what was
// counted. The limit's refusal when it is longer, or blank where the limit
// refuses a blank text.
util::Result<std::string, std::string> limited_text(std::string_view text, const TextLimit& limit);

// The families' bodies, each in its own file.
void bind_chat_commands(Bodies& bodies);
void bind_window_commands(Bodies& bodies);
void bind_presence_commands(Bodies& bodies);
void bind_media_commands(Bodies& bodies);
void bind_history_commands(Bodies& bodies);
void bind_avatar_commands(Bodies& bodies);
void bind_redpacket_commands(Bodies& bodies);
void bind_note_commands(Bodies& bodies);
void bind_moment_commands(Bodies& bodies);
void bind_greeting_commands(Bodies& bodies);

// Where she is now, as the greeting request names it.
std::string greeting_visual(storage::Store& store, std::string_view persona_id, std::int64_t now);
void bind_sprite_commands(Bodies& bodies);
void bind_touch_commands(Bodies& bodies);
void bind_reset_commands(Bodies& bodies);
void bind_settings_commands(Bodies& bodies);
void bind_update_commands(Bodies& bodies);

}  // namespace orvane::commands

namespace orvane::commands {

inline constexpr std::size_t kPictureMaxBytes = 10'485'760;

// The one check of a picture the user sends: none when it is a non-empty
// PNG, JPEG, WebP or GIF of at most 10 MiB, else the refusal text ("图片数据
// 为空", then the format, then the size).
std::optional<std::string> picture_refusal(std::span<const std::uint8_t> bytes);

// The address under which the pages' own scheme serves a stored picture of
// the images folder, "/images/{bare name, percent-encoded}"; none when it is
// no regular file. Pages get this rather than a data URL: one holding only
// the address lets the web process drop the bytes and pixels of pictures out
// of view, and keeps no copy of each in the page's script heap.
std::optional<std::string> stored_picture_url(const std::filesystem::path& data_dir, std::string_view name);

}  // namespace orvane::commands

namespace orvane::commands {

// A red packet's amount as its card shows it: clamped to 0.01..200, rounded
// to cents (halves away from zero), trailing zeros and point removed.
std::string redpacket_amount_text(double amount);

}  // namespace orvane::commands
