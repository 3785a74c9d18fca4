#include "life/expression_hand_off.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <string>

#include "memory/transcript.h"
#include "storage/records/day_plans.h"
#include "storage/store.h"
#include "storage/store_messages.h"
#include "storage/store_meta.h"
#include "storage/store_plans.h"
#include "storage/store_trips.h"
#include "util/clock.h"
#include "util/local_dates.h"
#include "util/redact.h"
#include "util/textutil.h"

namespace orvane::life {

namespace {

constexpr double kRecentlyEngagedSecs = 300;
constexpr std::int64_t kSessionSilenceSecs = 86'400;
constexpr std::int64_t kLongestOutingSecs = 21'600;

std::optional<std::int64_t> local_midnight(std::int64_t now) {
    auto today = util::local_date(now);
    return today ? util::earliest_local_time(*today, 0, 0, 0) : std::nullopt;
}

bool greeting_slot_taken(storage::Store& store, std::string_view persona_id) {
    auto stored = store.meta().get_meta(util::greeting_done_key(persona_id));
    return stored && !util::trim_white_space(*stored).empty();
}

bool chatted_today(storage::Store& store, std::string_view persona_id, std::int64_t now) {
    auto midnight = local_midnight(now);
    if (!midnight) {
        return false;
    }
    auto count = store.messages().count_messages_since(persona_id, *midnight);
    return count && *count > 0;
}

// Planned outings whose window opened: the lapsed ones are skipped, the
// first still open departs as a trip. Answers whether the plan changed.
bool move_outings(storage::Store& store, const character::Persona& persona,
                  std::vector<storage::Intent>& plan, std::int64_t now) {
    auto tm = util::local_tm(now);
    if (!tm) {
        return false;
    }
    const auto hour = static_cast<std::uint32_t>(tm->tm_hour);
    bool changed = false;
    bool departed = false;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        storage::Intent& item = plan[i];
        if (!item.out || item.status != "planned" || item.start_hour > hour) {
            continue;
        }
        std::uint32_t end = item.start_hour + 2;
        auto later = std::find_if(plan.begin(), plan.end(), [&](const storage::Intent& other) {
            return other.start_hour > item.start_hour;
        });
        if (later != plan.end()) {
            end = std::min(item.start_hour + 6, later->start_hour);
        }
        if (hour >= end) {
            item.status = "skipped";
            changed = true;
            continue;
        }
        if (departed) {
            continue;
        }
        departed = true;
        const std::int64_t duration = std::min<std::int64_t>((end - hour) * 3600, kLongestOutingSecs);
        std::string place(util::trim_white_space(item.place));
        const std::string& destination = place.empty() ? item.text : item.place;
        auto trip = store.trips().add_trip(persona.id, destination, item.text, now, now + duration, "active");
        if (trip) {
            item.status = "outing";
            changed = true;
            spdlog::info("[outing] 出发：{}（{}点 → 约 {} 分钟回）", util::redact_for_log(item.text),
                         item.start_hour, duration / 60);
        }
    }
    return changed;
}

void follow_with_window(LifePass& pass, bool away) {
    const LifeServices& services = pass.services;
    if (services.shell == nullptr || !services.window_follow->load(std::memory_order_acquire)) {
        return;
    }
    if (services.store_ready && !services.store_ready->load(std::memory_order_acquire)) {
        return;
    }
    constexpr std::string_view kMain = "main";
    if (!services.shell->window_exists(kMain)) {
        return;
    }
    auto visible = services.shell->is_visible(kMain);
    const bool shown = visible && *visible;
    if (away && shown) {
        (void)services.shell->hide(kMain);  // a failure shows up as the same state next pass
    } else if (!away && !shown) {
        (void)services.shell->show(kMain);  // likewise
    }
}

}  // namespace

void offer_startup_greeting(LifePass& pass) {
    storage::Store& store = *pass.services.store;
    const bool slot_taken = greeting_slot_taken(store, pass.persona.id);
    if (!slot_taken && !chatted_today(store, pass.persona.id, pass.now)) {
        spdlog::info("[startup] 投递 Startup 事件给表达引擎");
        if (pass.services.expression) {
            expression::publish_event(*pass.services.expression,
                                      expression::ExpressionEvent{expression::events::Startup{}});
        }
        pass.state.startup_event_pending = true;
        return;
    }
    spdlog::info("[startup] 气泡让位（{}）", slot_taken ? "聊天窗今日已开场" : "今天已聊过天");
}

void update_outings_and_away(LifePass& pass) {
    storage::Store& store = *pass.services.store;
    const std::string& persona_id = pass.persona.id;
    if (auto plan = store.plans().get_schedule_day(persona_id, pass.today)) {
        auto active = store.trips().active_trip_at(persona_id, pass.now);
        auto pending = store.trips().next_pending_trip(persona_id);
        if (active && !*active && pending && !*pending &&
            move_outings(store, pass.persona, *plan, pass.now)) {
            (void)store.plans().upsert_schedule_day(persona_id, pass.today,
                                                    *plan);  // dropped: retried next pass
        }
    }
    pass.active_trip.reset();
    if (auto active = store.trips().active_trip_at(persona_id, pass.now); active && *active) {
        pass.active_trip = std::move(**active);
    }
    pass.away = pass.active_trip.has_value();
    std::string note;
    if (pass.active_trip) {
        note = fmt::format("去{}了，{}回来", pass.active_trip->destination,
                           util::day_label(pass.active_trip->end_at));
    }
    if (pass.services.shell != nullptr) {
        nlohmann::ordered_json payload;
        payload["away"] = pass.away;
        payload["note"] = note;
        (void)pass.services.shell->emit("companion-away", payload);  // no page open is no fault
    }
    follow_with_window(pass, pass.away);
    (void)store.meta().set_meta("last_seen", std::to_string(pass.now));  // dropped: rewritten next pass
}

void close_session_and_hand_off(LifePass& pass) {
    storage::Store& store = *pass.services.store;
    const std::int64_t now = util::now_secs();
    if (auto session = store.messages().open_session_id(pass.persona.id); session && *session) {
        auto latest = store.messages().latest_message_at(**session);
        if (latest && *latest && now - **latest > kSessionSilenceSecs) {
            (void)store.messages().end_session(**session);  // dropped: tried again next pass
        }
    }
    ExpressionPassInput input{pass.services, pass.persona};
    auto front = pass.services.desktop->frontmost_app();
    input.user_fullscreen = front && front->fullscreen;
    input.away = pass.away;
    input.recently_engaged = pass.presence && pass.presence->idle_secs < kRecentlyEngagedSecs;
    input.startup = pass.state.startup_event_pending;
    pass.state.startup_event_pending = false;
    input.silence_care_at = pass.silence_care_at;
    input.now = now;
    spawn_detached(pass.services, [input = std::move(input)] { spawn_expression_pass(input); });
}

void spawn_expression_pass(const ExpressionPassInput& input) {
    if (!input.services.run_expression_pass || !input.services.run_expression_pass(input)) {
        return;
    }
    storage::Store& store = *input.services.store;
    if (input.startup) {
        (void)store.meta().set_meta(util::greeting_done_key(input.persona.id),
                                    "1");  // dropped: the slot stays free
        spdlog::info("[startup] 开场气泡已发出，占位今日 greeting 闸门");
    }
    if (input.silence_care_at) {
        auto messages = memory::recent_chat_messages(store, input.persona.id, *input.silence_care_at);
        auto user =
            std::find_if(messages.rbegin(), messages.rend(),
                         [](const storage::StoredMessage& message) { return message.role == "user"; });
        if (user != messages.rend()) {
            (void)store.meta().set_meta(fmt::format("concern_cared_{}", input.persona.id),
                                        std::to_string(user->created_at));  // dropped: cared again later
            spdlog::info("[proactive] 沉默关怀已发出，标记已关怀消息 ts={}", user->created_at);
        }
    }
}

}  // namespace orvane::life
