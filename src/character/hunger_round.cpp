#include "character/hunger_round.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "character/body.h"
#include "platform/companion_say.h"
#include "storage/store.h"
#include "storage/store_events.h"
#include "storage/store_meta.h"
#include "util/clock.h"
#include "util/random.h"
#include "util/textutil.h"
#include "util/utf8.h"

namespace orvane::character {

namespace {

constexpr std::u32string_view kOpeners = U"\"'(\u201C\uFF08\u300C";
constexpr std::u32string_view kClosers = U"\"')\u201D\uFF09\u300D";

constexpr std::string_view kSkipFallback = "先忙完这段再说吧。";
constexpr std::string_view kEatFallback = "不行，得先吃点东西了。";
constexpr std::size_t kMutterChars = 80;

constexpr std::uint32_t kDailyRounds = 2;
constexpr double kHungerCap = 100;
constexpr double kStillFed = 75;
constexpr std::int64_t kRecentMealSecs = 14'399;
constexpr std::size_t kMealLookback = 40;

std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return lower;
}

// The first non-blank line, trimmed; empty when there is none.
std::string_view first_text_line(std::string_view text) {
    while (true) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        line = util::trim_white_space(line);
        if (!line.empty() || end == std::string_view::npos) {
            return line;
        }
        text.remove_prefix(end + 1);
    }
}

nlohmann::json finite_or_null(double value) {
    return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr);
}

bool meal_within_four_hours(storage::Store& store, std::string_view persona_id, std::int64_t now) {
    auto events = store.events().recent_events(persona_id, kMealLookback);
    if (!events) {
        return false;
    }
    for (const auto& event : *events) {
        if (event.kind == "meal") {
            return now - event.created_at <= kRecentMealSecs;
        }
    }
    return false;
}

}  // namespace

std::string clean_decision_text(std::string_view text, std::string_view fallback, std::size_t max_chars) {
    const std::u32string chars = util::utf8_decode(text);
    std::u32string_view rest = util::trim_white_space(chars);
    while (!rest.empty() && kOpeners.find(rest.front()) != std::u32string_view::npos) {
        rest.remove_prefix(1);
    }
    while (!rest.empty() && kClosers.find(rest.back()) != std::u32string_view::npos) {
        rest.remove_suffix(1);
    }
    rest = util::trim_white_space(rest);
    if (rest.empty()) {
        return std::string(fallback);
    }
    return util::utf8_encode(rest.substr(0, max_chars));
}

HungerDecision read_hunger_decision(std::string_view answer) {
    const std::string lower = ascii_lower(answer);
    const std::size_t eat = lower.find("[eat]");
    const std::size_t skip = lower.find("[skip]");
    // ASCII lowering keeps every byte in place, so positions hold in the answer.
    if (skip != std::string::npos && (eat == std::string::npos || skip < eat)) {
        return {false, clean_decision_text(answer.substr(skip + 6), kSkipFallback, kMutterChars)};
    }
    if (eat != std::string::npos) {
        return {true, clean_decision_text(answer.substr(eat + 5), kEatFallback, kMutterChars)};
    }
    return {false, clean_decision_text(first_text_line(answer), kSkipFallback, kMutterChars)};
}

std::string_view meal_for_hour(std::uint32_t hour) {
    if (hour < 6 || hour >= 21) {
        return "深夜点了份外卖";
    }
    if (hour <= 9) {
        return "外卖点了早饭";
    }
    if (hour <= 14) {
        return "外卖点了午饭";
    }
    return "外卖点了晚饭";
}

std::int64_t meal_cost_cents(double u) {
    const double factor = std::min(u, 1.0);
    return static_cast<std::int64_t>(std::round((factor * 3000 + 1500) / 10)) * 10;
}

HungerRoundStart start_hunger_round_if_due(const RoundServices& services,
                                           std::shared_ptr<storage::Store> store,
                                           std::shared_ptr<CompanionStates> companions,
                                           const Persona& persona, const HungerPass& pass) {
    const bool fired = std::any_of(pass.fired.begin(), pass.fired.end(),
                                   [](const FiredDrive& drive) { return drive.id == DriveId::Hunger; });
    if (!pass.drives_enabled || !fired || pass.asleep) {
        return HungerRoundStart::NotDue;
    }
    if (pass.hunger < kHungerCap && meal_within_four_hours(*store, persona.id, pass.now)) {
        spdlog::info("[body] 刚吃过/日程饭已供（4h 内有 MEAL），饥饿回合不开");
        return HungerRoundStart::RecentMeal;
    }
    const std::uint32_t count = meal_decisions_today(*store, persona.id, pass.day);
    HungerRoundStart start = HungerRoundStart::Counted;
    if (count < kDailyRounds) {
        auto stored =
            store->meta().set_meta(meal_decisions_meta_key(pass.day, persona.id), std::to_string(count + 1));
        if (!stored) {
            // Not counted, so nothing may be given back for it either.
            spdlog::warn("[body] 饥饿决策计数写入失败: {}", stored.error().message);
            start = HungerRoundStart::Exception;
        }
    } else if (pass.hunger >= kHungerCap) {
        spdlog::info("[body] 饥饿已封顶但今日 {} 次配额耗尽，封顶例外再给一次回合", kDailyRounds);
        start = HungerRoundStart::Exception;
    } else {
        spdlog::info("[body] 今日饥饿决策回合已达 {} 次上限，跳过", count);
        return HungerRoundStart::QuotaSpent;
    }
    spawn_hunger_round(services, std::move(store), std::move(companions), persona, pass.day,
                       start == HungerRoundStart::Counted);
    return start;
}

void spawn_hunger_round(const RoundServices& services, std::shared_ptr<storage::Store> store,
                        std::shared_ptr<CompanionStates> companions, const Persona& persona, std::string day,
                        bool counted) {
    services.runtime.post([services, store = std::move(store), companions = std::move(companions), persona,
                           day = std::move(day),
                           counted] { hunger_round(services, *store, *companions, persona, day, counted); });
}

void hunger_round(const RoundServices& services, storage::Store& store, CompanionStates& companions,
                  const Persona& persona, std::string_view day, bool counted) {
    auto give_back = [&] {
        if (counted) {
            refund_meal_decision(persona.id, day, store);
        }
    };
    constexpr ContextScene kScene = ContextScene::Decision;
    auto prompt = round_prompt(services, store, companions, persona, kScene, util::now_secs());
    if (!prompt) {
        spdlog::warn("[body] 饥饿决策回合缺少人设上下文，归还今日配额");
        give_back();
        return;
    }
    const auto& [presence, context] = *prompt;

    const BodyState body = load_body_state(store, persona.id);
    if (body.hunger < kStillFed) {
        give_back();
        return;
    }
    nlohmann::json request = {
        {"kind", "mutter_decision"},
        {"variant", "hunger"},
        {"persona_id", persona.id},
        {"scene", std::string(context_scene_name(kScene))},
        {"context", context.joined()},
        {"hunger", finite_or_null(body.hunger)},
        {"sleep_debt", finite_or_null(body.sleep_debt)},
        {"activity_text", std::string(util::trim_white_space(presence.activity))},
        {"time_anchor", context.time_anchor},
    };
    spdlog::info("[dispatch] 身体·饥饿决策（mutter） → /v1/misc kind=mutter_decision");
    auto answer = gateway::gateway_post(services.gateway, "/v1/misc", std::move(request));
    if (!answer) {
        spdlog::warn("[body] 饥饿决策回合 LLM 调用失败（下个不应期后再试），归还今日配额");
        give_back();
        return;
    }
    HungerDecision decision = read_hunger_decision(model_answer_text(*answer));
    if (decision.eat) {
        const std::string outcome =
            eat_meal(store, persona, meal_for_hour(presence.hour), meal_cost_cents(util::random_unit()));
        if (outcome.starts_with("没吃上")) {
            decision.mutter = fmt::format("{}……算了，看了眼卡里还是不点了。", decision.mutter);
        } else {
            spdlog::info("[body] 吃饭结算 len={}", util::utf8_char_count(outcome));
        }
    }
    spdlog::info("[body] 饥饿决策回合 → eat={} 嘟囔 len={}", decision.eat,
                 util::utf8_char_count(decision.mutter));
    platform::CompanionSay say;
    say.kind = platform::CompanionSayKind::Mutter;
    say.text = decision.mutter;
    say.persona_id = persona.id;
    // A mutter no page hears is lost; the decision stands without it.
    (void)platform::emit_companion_say(services.events, say);
}

}  // namespace orvane::character
