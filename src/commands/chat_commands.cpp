#include "commands/chat_commands.h"

#include <spdlog/spdlog.h>

#include "character/block_state.h"
#include "character/mind/drive.h"
#include "commands/command_support.h"
#include "expression/ledger.h"
#include "reply/read_schedule.h"
#include "storage/store_events.h"
#include "storage/store_messages.h"
#include "util/textutil.h"
#include "util/utf8.h"

namespace orvane::commands {

namespace {

constexpr double kSocialRelief = 0.35;
constexpr std::size_t kEventChars = 80;
constexpr std::size_t kNameChars = 12;

}  // namespace

CommandResult receive_user_message(storage::Store& store, character::CompanionStates& companions,
                                   const character::Persona& active,
                                   const expression::ExpressionHub* expression, const std::string& message,
                                   const std::optional<std::string>& persona_id,
                                   const std::optional<nlohmann::json>& quote) {
    const std::size_t length = util::utf8_char_count(message);
    spdlog::info("[chat] 用户消息 len={} persona={} quote={}", length, persona_id.value_or("-"),
                 quote.has_value());
    // What is stored and sent on is what was counted; a quote travels with it.
    ORVANE_TRY(text, limited_text(message, kChatLimit));
    ORVANE_TRY(extra, quote_extra(quote));
    ORVANE_TRY(persona, resolve_persona(active, persona_id));

    character::BlockState block = character::load_block_state(store, persona->id);
    if (block.blocked) {
        spdlog::info("[block] {} 拒收 TA 的消息（拉黑中）len={}", util::clip_text(persona->name, kNameChars),
                     length);
        return nlohmann::json{{"rejected", true}, {"reason", block.reason}};
    }

    {
        std::lock_guard lock(companions.mutex);
        character::CompanionState& state = companions.state_for(persona->id);
        character::record_user_message(state, character::Clock::now());
        // Lock order: the companion map, then the drive table.
        character::relieve_drive(character::DriveId::Social, kSocialRelief);
    }

    auto session = store.messages().current_session_id(persona->id);
    if (!session) {
        return std::unexpected(session.error().display());
    }
    const std::int64_t now = now_or_zero();
    auto stored = store.messages().insert_message(*session, "user", *text, "", "wechat", "text", *extra, now);
    if (!stored) {
        return std::unexpected(stored.error().display());
    }
    // The event is a trace for later passes; the message itself is stored.
    (void)store.events().add_event(persona->id, "chat", util::clip_text(*text, kEventChars), std::nullopt, 0);
    if (expression != nullptr) {
        expression::on_user_replied(store, persona->id, now);
    }
    reply::schedule_chat_read(store, persona->id);
    return nlohmann::json{{"user_id", *stored}, {"pending", true}};
}

void bind_chat_commands(Bodies& bodies) {
    bodies["chat"] = [](Call& call) {
        auto hub = call.services().expression ? call.services().expression() : nullptr;
        return receive_user_message(call.store(), call.companions(), call.active_persona(), hub.get(),
                                    call.text("message"), call.opt_text("personaId"), call.opt_json("quote"));
    };
}

}  // namespace orvane::commands
