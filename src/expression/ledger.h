#pragma once
// The expression ledger: what keeps her from being pushy. A daily budget
// with a price per channel, a cooldown per channel, 18 mutters a day, two
// notes an ISO week, two follow-ups a day, and a back-off after unanswered
// messages whose length follows what they were about. It lives in meta keys
// beginning "expr_"; each executed expression is also one expression_baseline
// row, paired with the user's answer by on_user_replied.
//
// Times are Unix seconds of the injectable clock (util::now_secs), in the
// store and in memory alike.
//
// Threading: any thread; each Store call locks for itself. The pass (one at
// a time) and the chat command are its only writers.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "expression/decision.h"

namespace orvane::storage {
class Store;
}

namespace orvane::expression {

inline constexpr float kDailyBudget = 10.0f;
inline constexpr std::uint32_t kAmbientPerDay = 18;
inline constexpr std::uint32_t kFollowupsPerDay = 2;

// 0, 0.5, 1, 2.
float channel_price(ExpressChannel channel);
// 240 s, 1,200 s, 2,700 s, 259,200 s.
std::int64_t channel_cooldown_secs(ExpressChannel channel);

struct ExpressionLedger {
    std::vector<ExpressIntent> unanswered_intents;  // oldest first, at most 5
    std::optional<std::int64_t> last_deliberation;
    std::optional<std::int64_t> backoff_until;
    std::array<std::optional<std::int64_t>, 4> last_use;  // by channel
    std::optional<std::string> backoff_mode;              // "chat", "share" or "care"
    float budget_left = kDailyBudget;
    std::uint8_t unanswered_streak = 0;

    std::optional<std::int64_t> last_use_of(ExpressChannel channel) const {
        return last_use[static_cast<std::size_t>(channel)];
    }
};

// "{prefix}_{persona id}" for the four keys a user's answer clears.
std::string unanswered_streak_key(std::string_view persona_id);
std::string backoff_until_key(std::string_view persona_id);
std::string backoff_mode_key(std::string_view persona_id);
std::string unanswered_intents_key(std::string_view persona_id);
// Keys of the local date / ISO week of `now`.
std::string budget_key(std::string_view persona_id, std::int64_t now);
std::string ambient_count_key(std::string_view persona_id, std::int64_t now);
std::string followup_count_key(std::string_view persona_id, std::int64_t now);
std::string followup_lastconv_key(std::string_view persona_id);
std::string last_use_key(std::string_view persona_id, ExpressChannel channel);
std::string last_expression_key(std::string_view persona_id);

// Never fails: an absent or unreadable value reads as its empty value.
ExpressionLedger load_expression_ledger(storage::Store& store, std::string_view persona_id);

// After an executed expression: the ledger in memory and in meta, and the
// baseline row (a failed insert is logged). `now` is Unix seconds.
void record_expression(storage::Store& store, std::string_view persona_id, ExpressionLedger& ledger,
                       ExpressChannel channel, ExpressIntent intent, std::int64_t now);

// She deliberated (and stayed silent): the last deliberation is now.
void mark_deliberation(storage::Store& store, std::string_view persona_id, ExpressionLedger& ledger);

// Mutters today; 0 when absent or unreadable.
std::uint32_t ambient_count_today(storage::Store& store, std::string_view persona_id);
// Follow-ups today; none when the stored count does not read.
std::optional<std::uint32_t> followups_today(storage::Store& store, std::string_view persona_id);
// One more follow-up today, and the conversation it followed up.
void record_followup(storage::Store& store, std::string_view persona_id, std::int64_t marker);

// The user answered: streak and back-off cleared (a failed write is skipped
// and the next still made), and the persona's oldest unanswered expression
// marked answered at `now` (a failure is logged).
void on_user_replied(storage::Store& store, std::string_view persona_id, std::int64_t now);

}  // namespace orvane::expression
