#include "reply/tool_round_text.h"

#include <spdlog/spdlog.h>

#include "character/notify_gate.h"
#include "platform/companion_say.h"
#include "reply/text_cleanup.h"
#include "storage/store.h"
#include "storage/store_messages.h"
#include "util/clock.h"
#include "util/reply_text.h"
#include "util/utf8.h"

namespace orvane::reply {

std::vector<std::string> send_chat_bubbles(const SayTarget& target, std::span<const std::string> bubbles,
                                           std::optional<std::int64_t> created_at, const Sleep& sleep) {
    std::vector<std::string> shown;
    for (const std::string& bubble : bubbles) {
        const std::int64_t at = created_at ? *created_at : util::now_secs();
        auto stored = target.store.messages().insert_message(target.session_id, "assistant", bubble, "",
                                                             "wechat", "text", "", at);
        if (!stored) {
            spdlog::warn("[tool-round] 气泡落库失败: {}", stored.error().message);
        }
        character::notify_gate(target.app.notifier, target.store, target.persona_id, target.persona_name,
                               bubble);
        platform::CompanionSay say{.kind = platform::CompanionSayKind::Message,
                                   .text = bubble,
                                   .persona_id = std::string(target.persona_id),
                                   .msg_kind = std::string("text")};
        if (stored) {
            say.msg_id = *stored;
        }
        // A page that missed the event reads the stored row with the history.
        (void)platform::emit_companion_say(target.app.events, say);
        shown.push_back(bubble);
        pause_for(sleep, bubble_pause(kToolRoundPauseSpreadMs));
    }
    return shown;
}

std::string send_tool_round_text(const SayTarget& target, std::string_view text,
                                 std::optional<std::int64_t> reply_time, const Sleep& sleep) {
    const std::string cleaned = clean_model_text(text);
    if (cleaned.empty()) {
        return {};
    }
    const std::vector<std::string> bubbles = util::split_bubbles(cleaned);
    const std::vector<std::string> shown = send_chat_bubbles(target, bubbles, reply_time, sleep);
    spdlog::info("[tool-round] 工具轮正文先发出（先说后做）len={}", util::utf8_char_count(cleaned));
    std::string joined;
    for (const std::string& bubble : shown) {
        if (!joined.empty()) {
            joined += '\n';
        }
        joined += bubble;
    }
    return joined;
}

}  // namespace orvane::reply
