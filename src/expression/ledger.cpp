#include "expression/ledger.h"

#include <spdlog/spdlog.h>

#include <fmt/format.h>

#include "storage/store.h"
#include "util/result.h"

namespace orvane::expression {

std::string unanswered_streak_key(std::string_view persona_id) {
    return fmt::format("expr_unanswered_streak_{}", persona_id);
}

std::string backoff_until_key(std::string_view persona_id) {
    return fmt::format("expr_backoff_until_{}", persona_id);
}

std::string backoff_mode_key(std::string_view persona_id) {
    return fmt::format("expr_backoff_mode_{}", persona_id);
}

std::string unanswered_intents_key(std::string_view persona_id) {
    return fmt::format("expr_unanswered_intents_{}", persona_id);
}

void on_user_replied(storage::Store& store, std::string_view persona_id, std::int64_t now) {
    // Each write on its own: the next pass simply sees an old value of one that failed.
    (void)store.set_meta(unanswered_streak_key(persona_id), "0");
    (void)store.set_meta(backoff_until_key(persona_id), "0");
    (void)store.set_meta(backoff_mode_key(persona_id), "");
    (void)store.set_meta(unanswered_intents_key(persona_id), "");
    if (auto marked = store.mark_oldest_expression_replied(persona_id, now); !marked) {
        spdlog::warn("[expr] 基线账配对失败: {}", marked.error().display());
    }
}

}  // namespace orvane::expression
