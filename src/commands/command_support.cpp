#include "commands/command_support.h"

#include <fmt/format.h>

#include <system_error>

#include "character/persona_catalogue.h"
#include "storage/image_files.h"
#include "util/clock.h"
#include "util/image.h"
#include "util/textutil.h"
#include "util/utf8.h"

namespace orvane::commands {

util::Result<std::string, std::string> quote_extra(const std::optional<nlohmann::json>& quote) {
    if (!quote || !quote->is_object()) {
        return std::string();
    }
    auto content = quote->find("content");
    if (content == quote->end() || !content->is_string()) {
        return std::string();
    }
    ORVANE_TRY(kept, limited_text(content->get_ref<const std::string&>(), kQuoteLimit));
    if (kept->empty()) {
        return std::string();
    }
    return nlohmann::json{{"quote", {{"content", *kept}}}}.dump();
}

util::Result<character::Persona, std::string> resolve_persona(const character::Persona& active,
                                                              const std::optional<std::string>& persona_id) {
    if (!persona_id || *persona_id == active.id) {
        return active;
    }
    auto builtin = character::load_builtin_persona(*persona_id);
    if (!builtin) {
        if (builtin.error().kind == character::PersonaError::Kind::Unknown) {
            return std::unexpected(fmt::format("没有人设 {} 的内置角色", *persona_id));
        }
        return std::unexpected(builtin.error().message);
    }
    return std::move(*builtin);
}

std::int64_t now_or_zero() {
    std::int64_t now = util::now_secs();
    return now < 0 ? 0 : now;
}

util::Result<std::string, std::string> limited_text(std::string_view text, const TextLimit& limit) {
    const std::string_view kept = util::trim_blank(text);
    if (util::utf8_char_count(kept) > limit.max_chars) {
        return std::unexpected(std::string(limit.refusal));
    }
    if (kept.empty() && !limit.blank_refusal.empty()) {
        return std::unexpected(std::string(limit.blank_refusal));
    }
    return std::string(kept);
}

Bodies built_bodies() {
    Bodies bodies;
    bind_chat_commands(bodies);
    bind_window_commands(bodies);
    bind_presence_commands(bodies);
    bind_media_commands(bodies);
    bind_history_commands(bodies);
    bind_avatar_commands(bodies);
    bind_redpacket_commands(bodies);
    bind_note_commands(bodies);
    bind_moment_commands(bodies);
    bind_greeting_commands(bodies);
    bind_sprite_commands(bodies);
    bind_touch_commands(bodies);
    bind_reset_commands(bodies);
    bind_settings_commands(bodies);
    bind_update_commands(bodies);
    return bodies;
}

}  // namespace orvane::commands

namespace orvane::commands {

std::optional<std::string> stored_picture_url(const std::filesystem::path& data_dir, std::string_view name) {
    auto path = storage::image_path(data_dir, name);
    std::error_code ec;
    if (!path || !std::filesystem::is_regular_file(*path, ec)) {
        return std::nullopt;
    }
    return "/images/" + util::percent_encode(path->filename().string());
}

std::optional<std::string> picture_refusal(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        return "图片数据为空";
    }
    // Every format the sniffer knows is one the pages and the models take.
    if (!util::sniff_image_mime(bytes)) {
        return "只支持 PNG / JPG / WebP / GIF 格式的图片";
    }
    if (bytes.size() > kPictureMaxBytes) {
        return "图片太大了（上限 10MB）";
    }
    return std::nullopt;
}

}  // namespace orvane::commands
