#include "character/body.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <time.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "character/economy.h"
#include "character/persona_locks.h"
#include "storage/store.h"
#include "storage/store_events.h"
#include "storage/store_messages.h"
#include "storage/store_meta.h"
#include "util/clock.h"
#include "util/dotenv.h"
#include "util/result.h"
#include "util/strict_json.h"

namespace orvane::character {

namespace strict_json = util::strict_json;

namespace {

constexpr double kHungerPerHour = 12.0;
constexpr double kMaxHungerHours = 72.0;
constexpr double kLateNightDebt = 1.5;
constexpr double kMaxSleepDebt = 6.0;
constexpr std::int64_t kLateChatMaxAgeSecs = 600;

// The stored record's fields, in the order they are written.
const std::vector<strict_json::RecordField<BodyState>>& body_state_fields() {
    using strict_json::member_field;
    static const std::vector<strict_json::RecordField<BodyState>> fields = {
        member_field("hunger", &BodyState::hunger),
        member_field("last_meal_ts", &BodyState::last_meal_ts),
        member_field("sleep_debt", &BodyState::sleep_debt),
        member_field("last_tick_ts", &BodyState::last_tick_ts),
        member_field("last_late_day", &BodyState::last_late_day),
        member_field("last_seen_day", &BodyState::last_seen_day),
    };
    return fields;
}

// The newest chat message of the last day that she has read: a user writing
// at night while she reads nothing keeps her no later than she is.
std::optional<std::int64_t> newest_chat_message_at(storage::Store& store, std::string_view persona_id,
                                                   std::int64_t now) {
    auto messages = store.messages().messages_since(persona_id, now - 86'400);
    if (!messages) {
        return std::nullopt;
    }
    std::optional<std::int64_t> newest;
    for (const auto& message : *messages) {
        if (message.channel == "wechat" && (!newest || message.created_at >= *newest) &&
            storage::is_message_read(store, persona_id, message)) {
            newest = message.created_at;
        }
    }
    return newest;
}

template <typename Fn>
void change_body_state(storage::Store& store, std::string_view persona_id, Fn&& change) {
    with_persona_state_lock(persona_id, [&] {
        BodyState state = load_body_state(store, persona_id);
        change(state);
        save_body_state(store, persona_id, state);
    });
}

}  // namespace

std::string body_meta_key(std::string_view persona_id) {
    return fmt::format("body_state_{}", persona_id);
}

std::string late_night_meta_key(std::string_view day, std::string_view persona_id) {
    return fmt::format("body_late_night_{}_{}", day, persona_id);
}

std::string meal_decisions_meta_key(std::string_view day, std::string_view persona_id) {
    return fmt::format("body_meal_decisions_{}_{}", day, persona_id);
}

std::string body_state_json(const BodyState& state) {
    return strict_json::record_text<BodyState>(body_state_fields(), state);
}

std::optional<BodyState> parse_body_state(std::string_view text) {
    return strict_json::record_from_text<BodyState>(text, "struct BodyState", body_state_fields());
}

BodyState load_body_state(storage::Store& store, std::string_view persona_id) {
    auto stored = store.meta().get_meta(body_meta_key(persona_id));
    if (!stored) {
        return {};
    }
    return parse_body_state(*stored).value_or(BodyState{});
}

void save_body_state(storage::Store& store, std::string_view persona_id, const BodyState& state) {
    util::warn_if_failed(store.meta().set_meta(body_meta_key(persona_id), body_state_json(state)),
                         "[body] 身体状态没存上");
}

void start_body_day(BodyState& state, std::string_view today) {
    if (state.last_seen_day == today) {
        return;
    }
    const bool day_after_normal_day =
        state.last_seen_day && state.last_late_day && *state.last_seen_day != *state.last_late_day;
    state.last_seen_day = std::string(today);
    if (day_after_normal_day && state.sleep_debt > 0) {
        state.sleep_debt = std::max(state.sleep_debt - 8.0, 0.0);
    }
}

std::optional<int> local_seconds_of_day(std::int64_t t) {
    tzset();
    const time_t tt = static_cast<time_t>(t);
    struct tm tm {};
    if (localtime_r(&tt, &tm) == nullptr) {
        return std::nullopt;
    }
    return tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

bool is_asleep(const Persona& persona, int local_hour, const PlanSleep& plan) {
    if (plan.current_slot_asleep) {
        return *plan.current_slot_asleep;
    }
    const SleepWindow window = persona.sleep_window.value_or(SleepWindow{});
    const int start = window.start_hour;
    const int end = window.end_hour;
    const bool inside =
        start > end ? (local_hour >= start || local_hour < end) : (start <= local_hour && local_hour < end);
    return inside || plan.asleep_by_plan;
}

void record_body_day(storage::Store& store, const Persona& persona, std::string_view today,
                     std::int64_t now) {
    change_body_state(store, persona.id, [&](BodyState& state) { start_body_day(state, today); });

    const auto seconds = local_seconds_of_day(now);
    if (!seconds) {
        return;
    }
    const int start_hour = persona.sleep_window ? persona.sleep_window->start_hour : 23;
    const bool late = *seconds < 18'000 || (start_hour > 4 && *seconds / 3600 >= start_hour);
    if (!late) {
        return;
    }
    const auto last_chat = newest_chat_message_at(store, persona.id, now);
    if (!last_chat || now - *last_chat > kLateChatMaxAgeSecs) {
        return;
    }
    const std::string key = late_night_meta_key(today, persona.id);
    with_persona_state_lock(persona.id, [&] {
        if (store.meta().get_meta(key)) {
            return;
        }
        util::warn_if_failed(store.meta().set_meta(key, "1"), "[body] late_night 标记没存上");
        BodyState state = load_body_state(store, persona.id);
        state.sleep_debt = std::min(state.sleep_debt + kLateNightDebt, kMaxSleepDebt);
        state.last_late_day = std::string(today);
        save_body_state(store, persona.id, state);
        util::warn_if_failed(store.events().add_event(persona.id, "late_night",
                                                      "过了半夜还没睡，一直忙到这个点", std::nullopt, 0),
                             "[body] late_night 事件没记上");
        spdlog::info("[body] late_night 记录（{}），睡眠债 {:.1f}h", today, state.sleep_debt);
    });
}

std::pair<bool, double> advance_hunger(storage::Store& store, const Persona& persona, std::string_view today,
                                       std::int64_t now, const PlanSleep& plan) {
    const auto seconds = local_seconds_of_day(now);
    const bool asleep = is_asleep(persona, seconds ? *seconds / 3600 : 12, plan);
    double hunger = 0;
    change_body_state(store, persona.id, [&](BodyState& state) {
        if (!asleep) {
            double hours = state.last_tick_ts ? static_cast<double>(now - *state.last_tick_ts) / 3600.0 : 0.0;
            hours = std::clamp(hours, 0.0, kMaxHungerHours);
            state.hunger = std::clamp(state.hunger + kHungerPerHour * hours, 0.0, 100.0);
        }
        start_body_day(state, today);
        state.last_tick_ts = now;
        hunger = state.hunger;
    });
    return {asleep, hunger};
}

std::string eat_meal(storage::Store& store, const Persona& persona, std::string_view meal,
                     std::int64_t cost_cents) {
    const std::int64_t now = util::now_secs();
    auto fed = [&](BodyState& state) {
        state.hunger = 0;
        state.last_meal_ts = now;
    };
    if (!persona.economic_profile) {
        change_body_state(store, persona.id, fed);
        util::warn_if_failed(
            store.events().add_event(persona.id, "meal", fmt::format("{}（家里随便对付了一口）", meal),
                                     std::nullopt, 0),
            "[body] meal 事件没记上");
        return fmt::format("吃上了：{}。肚子饱了。", meal);
    }
    ensure_account(store, persona.id, *persona.economic_profile);
    if (!spend_money(store, persona.id, "meal", std::max<std::int64_t>(cost_cents, 1), meal, 0)) {
        return "没吃上：卡里的钱不够这一顿。";
    }
    change_body_state(store, persona.id, fed);
    const std::string_view spent = spent_amount_words(cost_cents);
    util::warn_if_failed(
        store.events().add_event(persona.id, "meal", fmt::format("{},花了{}", meal, spent), std::nullopt, 0),
        "[body] meal 事件没记上");
    return fmt::format("吃上了：{}，花了{}。肚子饱了。", meal, spent);
}

std::uint32_t meal_decisions_today(storage::Store& store, std::string_view persona_id, std::string_view day) {
    auto stored = store.meta().get_meta(meal_decisions_meta_key(day, persona_id));
    const auto count = stored ? util::parse_i64_text(*stored) : std::nullopt;
    if (!count || *count < 0 || *count > std::numeric_limits<std::uint32_t>::max()) {
        return 0;
    }
    return static_cast<std::uint32_t>(*count);
}

void refund_meal_decision(std::string_view persona_id, std::string_view day, storage::Store& store) {
    const std::uint32_t count = meal_decisions_today(store, persona_id, day);
    util::warn_if_failed(store.meta().set_meta(meal_decisions_meta_key(day, persona_id),
                                               std::to_string(count > 0 ? count - 1 : 0)),
                         "[body] 退还吃饭决定没存上");
}

std::string body_state_block(storage::Store& store, std::string_view persona_id, std::int64_t now) {
    auto stored = store.meta().get_meta(body_meta_key(persona_id));
    if (!stored) {
        return {};
    }
    auto state = parse_body_state(*stored);
    if (!state) {
        return {};
    }
    std::vector<std::string_view> parts;
    if (state->sleep_debt > 0) {
        const auto seconds = local_seconds_of_day(now);
        const bool morning = seconds && *seconds / 3600 >= 6 && *seconds / 3600 <= 10;
        if (morning) {
            parts.push_back("昨晚熬了夜，早上赖了一会儿床才起，整个人还有点发沉");
        } else if (state->sleep_debt >= 4.5) {
            parts.push_back("连着熬了好几晚，今天眼皮一直在打架");
        } else {
            parts.push_back("昨晚熬了夜，今天整个人有点发沉");
        }
    }
    const double hunger = state->hunger;
    if (hunger < 30) {
        if (state->last_meal_ts) {
            parts.push_back("刚吃过东西，肚子还饱着");
        }
    } else if (hunger < 55) {
    } else if (hunger < 70) {
        parts.push_back("肚子开始有点饿了");
    } else if (hunger < 85) {
        parts.push_back("肚子咕咕叫了，饿得有点分心");
    } else {
        parts.push_back("饿得前胸贴后背，胃里都有点烧得慌");
    }
    if (parts.empty()) {
        return {};
    }
    return fmt::format("\n\n【身体此刻】{}。（这是你身体的真实状况，提到近况时以此为准。）",
                       fmt::join(parts, "；"));
}

std::string sleep_state_phrase(const std::optional<std::string>& current_slot_text, int local_hour,
                               Mood mood) {
    if (current_slot_text) {
        return *current_slot_text;
    }
    if (local_hour == 6 || local_hour == 7) {
        return "刚起床，还在揉眼睛、犯迷糊";
    }
    if (local_hour >= 8 && local_hour <= 22) {
        return "在家待着";
    }
    return mood == Mood::Sleepy ? "已经窝着睡着了，呼吸很轻" : "在打瞌睡，半梦半醒";
}

}  // namespace orvane::character
