// The chat history, a message's picture or voice clip, the conversations and
// starting over.
#include <spdlog/spdlog.h>

#include <algorithm>

#include <fmt/format.h>

#include "commands/command_support.h"
#include "storage/image_files.h"
#include "storage/records/messages.h"
#include "storage/store_chat_commands.h"
#include "storage/store_messages.h"
#include "util/base64.h"

namespace orvane::commands {

namespace {

constexpr std::int64_t kDefaultPage = 20;
constexpr std::int64_t kMaxPage = 100;

nlohmann::json history_item(const storage::StoredMessage& message) {
    return {{"id", message.id},           {"role", message.role},
            {"content", message.content}, {"has_image", !message.image.empty()},
            {"ts", message.created_at},   {"kind", message.kind},
            {"extra", message.extra}};
}

CommandResult get_history(Call& call) {
    const std::string persona_id = call.persona_id_or_active();
    const std::int64_t limit =
        std::clamp(call.opt_integer("limit").value_or(kDefaultPage), std::int64_t{1}, kMaxPage);
    storage::Store& store = call.store();
    nlohmann::json items = nlohmann::json::array();
    // A failed read gives an empty page; the page shows what it has.
    if (auto page = store.messages().chat_history_page(persona_id, call.opt_integer("beforeId"),
                                                       static_cast<std::size_t>(limit))) {
        for (const auto& message : *page) {
            items.push_back(history_item(message));
        }
    }
    const std::int64_t total = store.messages().count_wechat_messages(persona_id).value_or(0);
    const auto count = static_cast<std::int64_t>(items.size());
    return nlohmann::json{
        {"items", std::move(items)}, {"has_more", count == limit && count < total}, {"total", total}};
}

CommandResult message_image(Call& call) {
    auto message = call.store().messages().get_message(call.integer("id"));
    if (!message || message->image.empty()) {
        return nullptr;
    }
    auto url = stored_picture_url(call.services().data_dir, message->image);
    return url ? nlohmann::json(*url) : nlohmann::json(nullptr);
}

// Only a voice message has a clip: ids restart after a reset, so a clip left
// under an old id must not play for a new message.
CommandResult message_audio(Call& call) {
    const std::int64_t id = call.integer("id");
    auto store = call.services().store ? call.services().store() : nullptr;
    const std::filesystem::path& data_dir = call.services().data_dir;
    if (!store || data_dir.empty()) {
        return nullptr;
    }
    auto message = store->messages().get_message(id);
    if (!message || message->kind != "voice") {
        return nullptr;
    }
    auto clip =
        storage::read_regular_file(data_dir / "voice" / fmt::format("{}.wav", id), util::Links::Refuse);
    if (!clip) {
        return nullptr;
    }
    return nlohmann::json("data:audio/wav;base64," + util::base64_encode(*clip));
}

CommandResult list_sessions(Call& call) {
    nlohmann::json items = nlohmann::json::array();
    if (auto latest = call.store().messages().latest_message_per_persona()) {
        for (const auto& entry : *latest) {
            items.push_back({{"persona_id", entry.persona_id},
                             {"content", entry.content},
                             {"ts", entry.created_at},
                             {"has_image", entry.has_image}});
        }
    }
    return items;
}

// Every failure here is silent: the page starts over either way.
CommandResult reset_chat(Call& call) {
    const std::string persona_id = call.active_persona().id;
    storage::Store& store = call.store();
    auto open = store.messages().open_session_id(persona_id);
    if (open && *open) {
        (void)store.messages().end_session(**open);
        auto pending = store.chat_commands().unsummarized_ended_sessions();
        if (pending && !pending->empty() && call.services().summarize_sessions) {
            call.services().summarize_sessions(std::move(*pending));
        }
    }
    (void)store.messages().current_session_id(persona_id);
    return nullptr;
}

}  // namespace

void bind_history_commands(Bodies& bodies) {
    bodies["get_history"] = get_history;
    bodies["message_image"] = message_image;
    bodies["message_audio"] = message_audio;
    bodies["list_sessions"] = list_sessions;
    bodies["reset_chat"] = reset_chat;
}

}  // namespace orvane::commands
