#include "expression/ledger.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "reply/notes.h"
#include "storage/store.h"
#include "storage/store_chat_commands.h"
#include "storage/store_expression.h"
#include "storage/store_meta.h"
#include "util/clock.h"
#include "util/local_dates.h"
#include "util/result.h"
#include "util/textutil.h"

namespace orvane::expression {

namespace {

template <class T>
std::optional<T> parse_number(std::string_view text) {
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

template <class T>
std::optional<T> meta_number(storage::Store& store, const std::string& key) {
    auto stored = store.meta().get_meta(key);
    return stored ? parse_number<T>(*stored) : std::nullopt;
}

// A stored instant in the future counts as now, as a clock that went back would.
std::optional<std::int64_t> past_instant(storage::Store& store, const std::string& key, std::int64_t now) {
    auto value = meta_number<std::int64_t>(store, key);
    if (!value || *value <= 0) {
        return std::nullopt;
    }
    return std::min(*value, now);
}

void store_meta(storage::Store& store, const std::string& key, std::string_view value) {
    // A failed write leaves the old value, which the next pass simply reads.
    (void)store.meta().set_meta(key, value);
}

int intent_level(ExpressIntent intent) {
    switch (intent) {
        case ExpressIntent::Care:
            return 2;
        case ExpressIntent::Share:
        case ExpressIntent::Ask:
            return 1;
        case ExpressIntent::Chat:
            return 0;
    }
    return 0;
}

std::string joined_intents(const std::vector<ExpressIntent>& intents) {
    std::string out;
    for (ExpressIntent intent : intents) {
        if (!out.empty()) {
            out += ',';
        }
        out += intent_name(intent);
    }
    return out;
}

// The stored list; pieces that are no intent are skipped.
std::vector<ExpressIntent> stored_intents(storage::Store& store, std::string_view persona_id) {
    std::vector<ExpressIntent> intents;
    auto stored = store.meta().get_meta(unanswered_intents_key(persona_id));
    std::string_view rest = stored ? std::string_view(*stored) : std::string_view();
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        if (auto intent = parse_express_kind(rest.substr(0, comma))) {
            intents.push_back(*intent);
        }
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    return intents;
}

}  // namespace

float channel_price(ExpressChannel channel) {
    switch (channel) {
        case ExpressChannel::Ambient:
            return 0.0f;
        case ExpressChannel::Say:
            return 0.5f;
        case ExpressChannel::Message:
            return 1.0f;
        case ExpressChannel::Note:
            return 2.0f;
    }
    return 0.0f;
}

std::int64_t channel_cooldown_secs(ExpressChannel channel) {
    switch (channel) {
        case ExpressChannel::Ambient:
            return 240;
        case ExpressChannel::Say:
            return 1200;
        case ExpressChannel::Message:
            return 2700;
        case ExpressChannel::Note:
            return 259200;
    }
    return 0;
}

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

std::string budget_key(std::string_view persona_id, std::int64_t now) {
    return fmt::format("expr_budget_{}_{}", persona_id, util::local_date_string(now));
}

std::string ambient_count_key(std::string_view persona_id, std::int64_t now) {
    return fmt::format("expr_ambient_count_{}_{}", persona_id, util::local_date_string(now));
}

std::string followup_count_key(std::string_view persona_id, std::int64_t now) {
    return fmt::format("expr_followup_count_{}_{}", persona_id, util::local_date_string(now));
}

std::string followup_lastconv_key(std::string_view persona_id) {
    return fmt::format("expr_followup_lastconv_{}", persona_id);
}

std::string last_use_key(std::string_view persona_id, ExpressChannel channel) {
    return fmt::format("expr_last_use_{}_{}", persona_id, channel_name(channel));
}

std::string last_expression_key(std::string_view persona_id) {
    return fmt::format("expr_last_expression_{}", persona_id);
}

ExpressionLedger load_expression_ledger(storage::Store& store, std::string_view persona_id) {
    const std::int64_t now = util::now_secs();
    ExpressionLedger ledger;
    const float spent = meta_number<float>(store, budget_key(persona_id, now)).value_or(0.0f);
    ledger.budget_left = std::max(kDailyBudget - spent, 0.0f);
    ledger.unanswered_streak =
        meta_number<std::uint8_t>(store, unanswered_streak_key(persona_id)).value_or(0);
    if (auto until = meta_number<std::int64_t>(store, backoff_until_key(persona_id)); until && *until > now) {
        ledger.backoff_until = *until;
    }
    ledger.last_deliberation = past_instant(store, last_expression_key(persona_id), now);
    for (ExpressChannel channel : kAllChannels) {
        ledger.last_use[static_cast<std::size_t>(channel)] =
            past_instant(store, last_use_key(persona_id, channel), now);
    }
    if (auto mode = store.meta().get_meta(backoff_mode_key(persona_id));
        mode && (*mode == "share" || *mode == "chat" || *mode == "care")) {
        ledger.backoff_mode = *mode;
    }
    ledger.unanswered_intents = stored_intents(store, persona_id);
    return ledger;
}

void record_expression(storage::Store& store, std::string_view persona_id, ExpressionLedger& ledger,
                       ExpressChannel channel, ExpressIntent intent, std::int64_t now) {
    ledger.budget_left = std::max(ledger.budget_left - channel_price(channel), 0.0f);
    ledger.last_deliberation = now;
    ledger.last_use[static_cast<std::size_t>(channel)] = now;
    if (auto inserted = store.expression().insert_expression_baseline(persona_id, now, channel_name(channel),
                                                                      intent_name(intent));
        !inserted) {
        spdlog::warn("[expr] 基线账写入失败: {}", inserted.error().display());
    }
    const std::string stamp = std::to_string(now);
    store_meta(store, last_expression_key(persona_id), stamp);
    store_meta(store, last_use_key(persona_id, channel), stamp);
    if (channel == ExpressChannel::Ambient) {
        store_meta(store, ambient_count_key(persona_id, now),
                   std::to_string(ambient_count_today(store, persona_id) + 1));
    } else {
        const std::string key = budget_key(persona_id, now);
        const float spent = meta_number<float>(store, key).value_or(0.0f) + channel_price(channel);
        store_meta(store, key, fmt::format("{}", spent));
    }
    if (channel == ExpressChannel::Message) {
        ledger.unanswered_streak = static_cast<std::uint8_t>(std::min(ledger.unanswered_streak + 1, 255));
        store_meta(store, unanswered_streak_key(persona_id), std::to_string(ledger.unanswered_streak));
        std::vector<ExpressIntent> intents = stored_intents(store, persona_id);
        intents.push_back(intent);
        if (intents.size() >= 6) {
            intents.erase(intents.begin());
        }
        store_meta(store, unanswered_intents_key(persona_id), joined_intents(intents));
        ledger.unanswered_intents = intents;
        if (ledger.unanswered_streak >= 2) {
            int level = 0;
            for (ExpressIntent held : intents) {
                level = std::max(level, intent_level(held));
            }
            const std::string_view mode = level == 2 ? "care" : level == 1 ? "share" : "chat";
            const std::int64_t duration = level == 2 ? 14400 : level == 1 ? 21600 : 86400;
            ledger.backoff_until = now + duration;
            ledger.backoff_mode = std::string(mode);
            store_meta(store, backoff_until_key(persona_id), std::to_string(now + duration));
            store_meta(store, backoff_mode_key(persona_id), mode);
        }
    } else if (channel == ExpressChannel::Note) {
        const std::string key = reply::note_week_key(persona_id, now);
        store_meta(store, key, std::to_string(reply::notes_this_week(store, persona_id) + 1));
    }
}

void mark_deliberation(storage::Store& store, std::string_view persona_id, ExpressionLedger& ledger) {
    const std::int64_t now = util::now_secs();
    ledger.last_deliberation = now;
    store_meta(store, last_expression_key(persona_id), std::to_string(now));
}

std::uint32_t ambient_count_today(storage::Store& store, std::string_view persona_id) {
    return meta_number<std::uint32_t>(store, ambient_count_key(persona_id, util::now_secs())).value_or(0);
}

std::optional<std::uint32_t> followups_today(storage::Store& store, std::string_view persona_id) {
    auto stored = store.meta().get_meta(followup_count_key(persona_id, util::now_secs()));
    if (!stored) {
        return 0u;
    }
    return parse_number<std::uint32_t>(*stored);
}

void record_followup(storage::Store& store, std::string_view persona_id, std::int64_t marker) {
    const std::int64_t now = util::now_secs();
    const std::uint32_t count = followups_today(store, persona_id).value_or(0);
    store_meta(store, followup_count_key(persona_id, now), std::to_string(count + 1));
    store_meta(store, followup_lastconv_key(persona_id), std::to_string(marker));
}

void on_user_replied(storage::Store& store, std::string_view persona_id, std::int64_t now) {
    // Each write on its own: the next pass simply sees an old value of one that failed.
    store_meta(store, unanswered_streak_key(persona_id), "0");
    store_meta(store, backoff_until_key(persona_id), "0");
    store_meta(store, backoff_mode_key(persona_id), "");
    store_meta(store, unanswered_intents_key(persona_id), "");
    if (auto marked = store.chat_commands().mark_oldest_expression_replied(persona_id, now); !marked) {
        spdlog::warn("[expr] 基线账配对失败: {}", marked.error().display());
    }
}

}  // namespace orvane::expression
