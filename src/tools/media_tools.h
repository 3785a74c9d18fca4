#pragma once
// The tools that put her things into the chat: photos, avatar, stickers,
// voice, stored pictures and red packets; the built-in sticker list they and
// the pages share; and build_tool_message, the one writer of the chat items
// these tools send.
//
// Threading: the list and the helpers are pure or one store call; the tools
// follow tool.h.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/db_error.h"
#include "tools/tool.h"

namespace orvane::tools {

// One built-in sticker, as named in tools/data/stickers.json.
struct StickerMeta {
    std::string id;    // the key the model, the pages and stored messages use
    std::string file;  // the picture among the pages' media
    std::string desc;  // what it shows; also the stored message's content
    std::string mood;  // a mood label used to pick stickers by mood

    bool operator==(const StickerMeta&) const = default;
};

// The built-in list in list order, parsed afresh on every call; empty when
// the text does not parse.
std::vector<StickerMeta> sticker_catalog();
// The first entry whose id equals `id` exactly (case-sensitive, no trimming).
std::optional<StickerMeta> find_sticker(std::string_view id);

// Stores her chat item (role "assistant", channel "wechat", no picture) in the
// context's session at its message time, else now; the new id or the store's
// error unchanged.
storage::DbResult<std::int64_t> build_tool_message(const ToolContext& context, std::string_view content,
                                                   std::string_view kind, std::string_view extra);

inline constexpr std::array<std::string_view, 24> kLuckyRedpacketAmounts = {
    "5.20",  "6.66",  "8.88",  "9.99",   "12.00",  "13.14",  "16.88",  "18.88",
    "20.00", "23.33", "28.88", "33.33",  "50.00",  "52.00",  "66.66",  "66.88",
    "88.00", "88.88", "99.99", "100.00", "131.40", "166.00", "188.00", "199.99",
};
// One of kLuckyRedpacketAmounts at ⌊random_unit × 24⌋.
std::string lucky_redpacket_amount();
// A red packet's amount as every red packet keeps it: within 0.01 to 200,
// rounded to cents (halves away from zero).
double clamp_redpacket_amount(double amount);

inline constexpr std::array<std::string_view, 9> kVoiceEmotions = {
    "happy", "sad", "angry", "tear", "surprise", "pleased", "sorry", "scare", "hate",
};
// The clip's duration for the voice message's extra: seconds × 10 rounded
// (halves away from zero) ÷ 10 in single precision; null when not finite.
nlohmann::json voice_duration_json(float seconds);

// Keeps a voice message's clip as "voice/{id}.wav" below the data folder
// (folder 0700, file 0600); the page plays it by the message's id. A failure
// is logged and undoes nothing: the message then shows and plays nothing.
void keep_voice_clip(const std::filesystem::path& data_dir, std::int64_t message_id,
                     const std::vector<std::uint8_t>& audio);

// "chat-image" {"content", "id", "persona_id"} and "persona-avatar-changed"
// {"name"?, "persona_id"} to the pages; a failed emit is logged.
void emit_chat_image(platform::EventSink& events, std::string_view persona_id, std::int64_t message_id,
                     std::string_view content);
void emit_avatar_changed(platform::EventSink& events, std::string_view persona_id,
                         std::optional<std::string_view> name);

// The argument records.
struct TakePhotoArgs {
    std::string prompt;
    std::optional<std::string> ref_asset_id;
    std::optional<std::string> home_ref;
    bool use_ref = false;
};
struct ChangeAvatarArgs {
    std::string prompt;
};
struct SendStickerArgs {
    std::string sticker_id;
};
struct SendVoiceArgs {
    std::string text;
    std::optional<std::string> emotion;
};
struct UseAssetArgs {
    std::string asset_id;
    std::string intent;
    std::optional<std::string> new_prompt;
};
struct SendRedpacketArgs {
    std::string title;
    std::string blessing;
    std::optional<std::string> amount;
};
struct ClaimRedpacketArgs {};

}  // namespace orvane::tools
