// Pictures, stickers, recall and delete in the chat.
#include <spdlog/spdlog.h>

#include <system_error>

#include <fmt/format.h>

#include "character/block_state.h"
#include "commands/command_support.h"
#include "reply/read_schedule.h"
#include "storage/image_files.h"
#include "storage/store_chat_commands.h"
#include "storage/store_messages.h"
#include "tools/media_tools.h"
#include "util/textutil.h"

namespace orvane::commands {

namespace {

constexpr std::int64_t kRecallWindowSecs = 120;
const nlohmann::json kRejected = {{"rejected", true}};

std::string db_text(const storage::DbError& error) {
    return error.display();
}

CommandResult send_image(Call& call) {
    const std::vector<std::uint8_t> data = call.bytes("data");
    if (auto refused = picture_refusal(data)) {
        return std::unexpected(std::move(*refused));
    }
    const std::string persona_id = call.persona_id_or_active();
    storage::Store& store = call.store();
    if (character::is_blocked(store, persona_id)) {
        return kRejected;
    }
    const std::string caption(util::trim_white_space(call.opt_text("caption").value_or("")));
    ORVANE_TRY(extra, quote_extra(call.opt_json("quote")));
    const std::filesystem::path& data_dir = call.services().data_dir;
    auto file = storage::save_image_file(data_dir, data, "u");
    if (!file) {
        return std::unexpected(std::string("图片保存失败"));
    }
    auto session = store.messages().current_session_id(persona_id);
    if (!session) {
        return std::unexpected(db_text(session.error()));
    }
    auto id = extra->empty() ? store.messages().insert_wechat_image(*session, "user", caption, *file)
                             : store.messages().insert_user_wechat_image(*session, caption, *file, *extra);
    if (!id) {
        return std::unexpected(db_text(id.error()));
    }
    // Registration is for the model's later look at the picture; the message stands without it.
    (void)storage::save_image_asset(data_dir, store, persona_id, *file, "msg", *id, caption);
    reply::schedule_chat_read(store, persona_id);
    return nlohmann::json{{"id", *id}};
}

nlohmann::json sticker_json(const tools::StickerMeta& sticker) {
    return {{"desc", sticker.desc}, {"file", sticker.file}, {"id", sticker.id}, {"mood", sticker.mood}};
}

CommandResult send_sticker(Call& call) {
    const std::string sticker_id = call.text("stickerId");
    auto sticker = tools::find_sticker(sticker_id);
    if (!sticker) {
        return std::unexpected(fmt::format("没有这个表情：{}", sticker_id));
    }
    const std::string persona_id = call.persona_id_or_active();
    storage::Store& store = call.store();
    if (character::is_blocked(store, persona_id)) {
        return kRejected;
    }
    auto session = store.messages().current_session_id(persona_id);
    if (!session) {
        return std::unexpected(db_text(session.error()));
    }
    const nlohmann::json fields = sticker_json(*sticker);
    auto id = store.messages().insert_message(*session, "user", sticker->desc, "", "wechat", "sticker",
                                              fields.dump(), now_or_zero());
    if (!id) {
        return std::unexpected(db_text(id.error()));
    }
    reply::schedule_chat_read(store, persona_id);
    return nlohmann::json{{"id", *id}, {"sticker", fields}};
}

CommandResult recall_message(Call& call) {
    const std::int64_t id = call.integer("id");
    storage::Store& store = call.store();
    auto message = store.messages().get_message(id);
    if (!message) {
        return std::unexpected(db_text(message.error()));
    }
    if (message->role != "user") {
        return std::unexpected(std::string("只能撤回自己发的消息"));
    }
    if (message->kind == "recall") {
        return std::unexpected(std::string("这条已经是撤回记录"));
    }
    if (now_or_zero() - message->created_at > kRecallWindowSecs) {
        return std::unexpected(std::string("超过 2 分钟，撤不回来了"));
    }
    // One transaction, so a failure can never leave the message gone without its record.
    if (auto recalled = store.chat_commands().recall_message(id, message->session_id, "你撤回了一条消息");
        !recalled) {
        return std::unexpected(db_text(recalled.error()));
    }
    if (auto persona_id = call.opt_text("personaId"); persona_id && !persona_id->empty()) {
        reply::schedule_chat_read(store, *persona_id);
    }
    return nlohmann::json{{"id", id}};
}

CommandResult delete_message(Call& call) {
    const std::int64_t id = call.integer("id");
    storage::Store& store = call.store();
    auto message = store.messages().get_message(id);
    if (!message) {
        return std::unexpected(db_text(message.error()));
    }
    if (auto deleted = store.messages().delete_message(id); !deleted) {
        return std::unexpected(db_text(deleted.error()));
    }
    const std::filesystem::path& data_dir = call.services().data_dir;
    if (message->kind == "voice" && !data_dir.empty()) {
        // A clip that is already gone is what we wanted.
        std::error_code ignored;
        std::filesystem::remove(data_dir / "voice" / fmt::format("{}.wav", id), ignored);
    }
    return nullptr;
}

}  // namespace

void bind_media_commands(Bodies& bodies) {
    bodies["send_image"] = send_image;
    bodies["send_sticker"] = send_sticker;
    bodies["recall_message"] = recall_message;
    bodies["delete_message"] = delete_message;
}

}  // namespace orvane::commands
