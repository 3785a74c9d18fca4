#include "character/notify_gate.h"

#include <spdlog/spdlog.h>

#include <atomic>

#include "character/block_state.h"
#include "character/emotion.h"
#include "platform/notifier.h"
#include "util/result.h"
#include "util/utf8.h"

namespace orvane::character {

namespace {

std::atomic<bool> g_chat_viewing{false};

}  // namespace

void set_chat_viewing(bool viewing) {
    g_chat_viewing.store(viewing, std::memory_order_relaxed);
}

bool chat_viewing() {
    return g_chat_viewing.load(std::memory_order_relaxed);
}

void notify_gate(platform::Notifier* notifier, storage::Store& store, std::string_view persona_id,
                 std::string_view title, std::string_view body) {
    const std::size_t n = util::utf8_char_count(body);
    if (load_block_state(store, persona_id).blocked) {
        spdlog::info("[notify] 拉黑态，不通知: {} len={}", title, n);
        return;
    }
    const float willingness = load_emotion_state(store, persona_id).willingness;
    if (willingness < 30.0F) {
        spdlog::info("[notify] 情绪抑制（{}），不通知: {} len={}", willingness >= 10.0F ? "Angry" : "Reject",
                     title, n);
        return;
    }
    if (chat_viewing()) {
        spdlog::info("[notify] 用户正看着会话页，跳过系统通知: {} len={}", title, n);
        return;
    }
    spdlog::info("[notify] 系统通知: {} len={}", title, n);
    if (notifier != nullptr) {
        // Whether the desktop shows it is not ours to check; a failure is only logged.
        util::warn_if_failed(notifier->notify(title, body), "[notify] 系统通知未送出");
    }
}

}  // namespace orvane::character
