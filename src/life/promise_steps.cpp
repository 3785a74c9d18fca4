#include "life/promise_steps.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "character/body.h"
#include "memory/progress_scan.h"
#include "memory/transcript.h"
#include "reply/notes.h"
#include "reply/reply_delay.h"
#include "storage/records/day_plans.h"
#include "storage/store.h"
#include "storage/store_goals.h"
#include "storage/store_meta.h"
#include "storage/store_promises.h"
#include "storage/store_user_events.h"
#include "util/local_dates.h"
#include "util/result.h"
#include "util/textutil.h"
#include "util/utf8.h"

namespace orvane::life {

namespace {

constexpr std::int64_t kDaySecs = 86'400;
constexpr std::int64_t kPromiseExpirySecs = 604'800;
constexpr std::int64_t kAnchorNearGoalSecs = 1'296'000;
constexpr std::int64_t kUserEventStaleSecs = 1'209'600;
constexpr std::int64_t kUserEventRewakeSecs = 172'800;
constexpr std::size_t kExcerptChars = 60;

bool in_small_hours(int seconds_of_day) {
    return seconds_of_day >= 7'200 && seconds_of_day < 18'000;
}

// 2 for a crisis phrase, 1 for lasting distress, else 0.
int distress_grade(std::string_view content) {
    const int level = reply::distress_level(content);
    return level == 2 ? 2 : (level > 0 ? 1 : 0);
}

std::string comfort_excerpt(storage::Store& store, std::string_view persona_id, std::int64_t now,
                            NightFlags night) {
    int best_grade = 0;
    std::string excerpt;
    for (const auto& message : memory::recent_chat_messages(store, persona_id, now)) {
        if (message.role != "user") {
            continue;
        }
        const int grade = distress_grade(message.content);
        if (grade > best_grade) {
            best_grade = grade;
            excerpt = util::clip_text(message.content, kExcerptChars);
        }
    }
    if (best_grade == 0) {
        excerpt = night.recreational_late ? "昨晚很晚了 TA 还在刷娱乐内容没睡" : "";
    }
    if (util::trim_white_space(excerpt).empty()) {
        excerpt = "摘要缺失，靠你自己的记忆，记不清就别硬引用";
    }
    return excerpt;
}

// The comfort note stored; the reason it was not otherwise.
util::Result<std::int64_t, std::string> book_comfort_note(storage::Store& store, std::string_view persona_id,
                                                          std::int64_t now, std::string_view day,
                                                          const std::string& excerpt) {
    const auto date = util::local_date(now);
    if (!date || util::date_string(*date) != day) {
        return std::unexpected(fmt::format("坏夜日期「{}」不是 YYYY-MM-DD，纸条承诺没立", day));
    }
    auto trigger = util::unique_local_time(*date, 9, 30, 0);
    if (!trigger) {
        return std::unexpected(std::string("坏夜次日 9:30 算不出来（时区/DST 异常），纸条承诺没立"));
    }
    if (*trigger <= now) {
        *trigger += kDaySecs;
    }
    const std::string context = fmt::format(
        "清晨温柔纸条（低谷 register，系统派生）。{}走心鼓励，引用 TA "
        "昨晚说过的原话（{}）——同住的天然知晓才说得出口；"
        "绝不引用任何监测/程序感知细节，别提「我看到你熬夜」这类只有监测才知道的话；写完别追问今天怎么样。",
        reply::kNoteWritingGuidance, excerpt);
    auto id = store.promises().add_promise(persona_id, *trigger, kComfortNoteText, "note", context, "");
    if (!id) {
        return std::unexpected(fmt::format("清晨纸条承诺落库失败：{}", id.error().message));
    }
    return *id;
}

// Whether a daily goal reminder would only add pressure today.
bool skip_goal_reminder(storage::Store& store, const storage::Promise& promise, std::int64_t now) {
    auto checked = store.goals().has_goal_checkin(promise.goal_id, util::local_date_string(now));
    if (checked && *checked) {
        spdlog::info("[goal] 目标 #{} 今天已打卡，到点提醒静默跳过", promise.goal_id);
        return true;
    }
    auto goal = store.goals().get_goal(promise.goal_id);
    if (!goal || !*goal || (*goal)->status != "active" || !(*goal)->target_at) {
        return false;
    }
    const std::int64_t target = *(*goal)->target_at;
    auto anchors = store.user_events().active_scenario_anchors(promise.persona_id);
    if (!anchors) {
        return false;
    }
    const bool near_anchor = std::any_of(anchors->begin(), anchors->end(), [&](const auto& anchor) {
        return anchor.anchor_at && std::max(*anchor.anchor_at, target) - std::min(*anchor.anchor_at, target) <
                                       kAnchorNearGoalSecs;
    });
    if (!near_anchor) {
        return false;
    }
    const auto phase = storage::anchor_phase(*anchors, now);
    if (phase == storage::AnchorPhase::ThisWeek || phase == storage::AnchorPhase::Today ||
        phase == storage::AnchorPhase::JustPast) {
        spdlog::info("[goal] 目标 #{} 与锚点同战场且处于临考/节点相位，本回合打卡提醒软化跳过",
                     promise.goal_id);
        return true;
    }
    return false;
}

void spawn_promise_fulfilment(const PromiseStepServices& services, storage::Promise promise) {
    if (!services.in_flight->claim(promise.id)) {
        return;
    }
    services.runtime.post([rounds = services.rounds, in_flight = services.in_flight,
                           promise = std::move(promise)] {
        // Released however the round ends, so a later pass may try again.
        struct Release {
            PromiseRoundsInFlight& in_flight;
            std::int64_t id;
            ~Release() { in_flight.release(id); }
        } release{*in_flight, promise.id};
        (void)reply::run_promise_fulfilment(rounds, promise);  // the round logs and stores its own outcome
    });
}

std::optional<util::CalendarDate> days_before(std::int64_t now, std::int64_t days) {
    auto today = util::local_date(now);
    return today ? util::add_days(*today, -days) : std::nullopt;
}

// Whether the goal was checked in on the day; none when unknown.
std::optional<bool> checked_in(storage::Store& store, std::int64_t goal_id,
                               const std::optional<util::CalendarDate>& day) {
    if (!day) {
        return std::nullopt;
    }
    auto found = store.goals().has_goal_checkin(goal_id, util::date_string(*day));
    return found ? std::optional<bool>(*found) : std::nullopt;
}

}  // namespace

std::string comfort_note_key(std::string_view day) {
    return fmt::format("comfort_note:{}", day);
}

void arrange_comfort_note(storage::Store& store, std::string_view persona_id, std::int64_t now,
                          NightFlags night) {
    const int t = character::local_seconds_of_day(now).value_or(12 * 3600);
    if (!in_small_hours(t) && !night.recreational_late && !night.working_late) {
        return;
    }
    const auto recent = memory::recent_chat_messages(store, persona_id, now);
    const bool distress =
        std::any_of(recent.begin(), recent.end(), [&](const storage::StoredMessage& message) {
            return message.role == "user" && now - message.created_at <= kDaySecs &&
                   reply::distress_level(message.content) > 0;
        });
    if (!distress && !(night.recreational_late && in_small_hours(t))) {
        return;
    }
    const std::string day = util::local_date_string(now);
    const std::string key = comfort_note_key(day);
    if (store.meta().get_meta(key)) {
        return;
    }
    // The day is decided from here on, whether the note can be booked or not.
    util::warn_if_failed(store.meta().set_meta(key, "1"), "[note] 清晨纸条日标记没存上");
    auto booked =
        book_comfort_note(store, persona_id, now, day, comfort_excerpt(store, persona_id, now, night));
    if (!booked) {
        spdlog::warn("[note] 坏夜清晨纸条未立成（{}），只记日志不补话术", booked.error());
        return;
    }
    spdlog::info("[note] 坏夜清晨纸条承诺已派生 #id={}（bad_day={}）", *booked, day);
}

bool PromiseRoundsInFlight::claim(std::int64_t promise_id) {
    std::lock_guard lock(mutex_);
    return ids_.insert(promise_id).second;
}

void PromiseRoundsInFlight::release(std::int64_t promise_id) {
    std::lock_guard lock(mutex_);
    ids_.erase(promise_id);
}

bool PromiseRoundsInFlight::running(std::int64_t promise_id) const {
    std::lock_guard lock(mutex_);
    return ids_.contains(promise_id);
}

void process_due_promises(const PromiseStepServices& services, std::int64_t now) {
    storage::Store& store = *services.rounds.store;
    auto due = store.promises().due_promises(now);
    if (!due) {
        return;  // a failed read counts as no promise due
    }
    for (auto& promise : *due) {
        if (services.in_flight->running(promise.id)) {
            continue;
        }
        const std::int64_t age = now - promise.trigger_at;
        if (age > kPromiseExpirySecs) {
            spdlog::warn("[promise] 承诺 #{} 已过期 {} 天（trigger_at={}），自动取消不补兑现 len={}",
                         promise.id, age / kDaySecs, promise.trigger_at, util::utf8_char_count(promise.text));
            util::warn_if_failed(store.promises().cancel_promise(promise.id), "[promise] 取消过期承诺失败");
            continue;
        }
        if (promise.goal_id >= 1 && promise.repeat == "daily" && skip_goal_reminder(store, promise, now)) {
            // Kept without a word; tomorrow's reminder is booked with it.
            util::warn_if_failed(store.promises().fire_promise(promise.id), "[promise] 标记兑现失败");
            continue;
        }
        spawn_promise_fulfilment(services, std::move(promise));
    }
}

void process_user_events(storage::Store& store, std::string_view persona_id, std::int64_t now,
                         const ExpressionOutlet& outlet) {
    std::int64_t day0 = now;
    if (auto today = util::local_date(now)) {
        day0 = util::earliest_local_time(*today, 0, 0, 0).value_or(now);
    }
    if (auto dropped = store.user_events().drop_stale_user_events(persona_id, now - kUserEventStaleSecs, now);
        dropped && *dropped > 0) {
        spdlog::info("[user_events] 过期 {} 条（超过 14 天无结果）自动 dropped", *dropped);
    }
    auto due =
        store.user_events().due_user_events(persona_id, day0, day0 + kDaySecs, now - kUserEventRewakeSecs);
    if (!due) {
        spdlog::warn("[user_events] 到点扫描失败：{}", due.error().message);
        return;
    }
    for (auto& event : *due) {
        util::warn_if_failed(store.user_events().mark_user_event_woke(event.id, now),
                             "[user_events] 唤醒时间没存上");
        spdlog::info("[user_events] 事件 #{} 到点唤醒 len={}", event.id,
                     util::utf8_char_count(event.content));
        tell(outlet.user_event_due, std::move(event.content));
    }
}

void process_goals(storage::Store& store, std::string_view persona_id, std::int64_t now,
                   const ExpressionOutlet& outlet) {
    const std::string today = util::local_date_string(now);
    auto goals = store.goals().active_goals(persona_id);
    if (!goals) {
        spdlog::warn("[goal] 目标扫描失败：{}", goals.error().message);
        return;
    }
    for (const auto& goal : *goals) {
        if (goal.target_at && util::local_date_string(*goal.target_at) == today &&
            goal.last_target_woke_day != today) {
            util::warn_if_failed(
                store.goals().set_goal_woke_day(goal.id, storage::GoalWokeDay::Target, today, now),
                "[goal] 里程碑日标记没存上");
            spdlog::info("[goal] 目标 #{} 里程碑日应援 len={}", goal.id, util::utf8_char_count(goal.title));
            tell(outlet.goal_target_day, goal.title, goal.note);
        }
    }
    const auto yesterday = days_before(now, 1);
    const auto day_before = days_before(now, 2);
    for (const auto& goal : *goals) {
        if (goal.checkin_min < 0 || goal.last_streak_woke_day == today) {
            continue;
        }
        const auto on_today = checked_in(store, goal.id, util::local_date(now));
        const auto on_yesterday = checked_in(store, goal.id, yesterday);
        const auto on_day_before = checked_in(store, goal.id, day_before);
        if (!on_today || !on_yesterday || !on_day_before || *on_today || *on_yesterday || !*on_day_before) {
            continue;
        }
        auto counted = store.goals().goal_streak(goal.id, *day_before);
        const int streak = counted ? *counted : 0;
        util::warn_if_failed(
            store.goals().set_goal_woke_day(goal.id, storage::GoalWokeDay::Streak, today, now),
            "[goal] 断签标记没存上");
        spdlog::info("[goal] 目标 #{} 断签召回（此前连续 {} 天）len={}", goal.id, streak,
                     util::utf8_char_count(goal.title));
        tell(outlet.goal_streak_broken, goal.title, static_cast<std::int64_t>(streak));
    }
}

void process_anchor_days(storage::Store& store, std::string_view persona_id, std::int64_t now,
                         const ExpressionOutlet& outlet) {
    const std::string today = util::local_date_string(now);
    auto anchors = store.user_events().active_scenario_anchors(persona_id);
    if (!anchors) {
        spdlog::warn("[anchor] 锚点扫描失败：{}", anchors.error().message);
        return;
    }
    for (const auto& anchor : *anchors) {
        if (!anchor.anchor_at || util::local_date_string(*anchor.anchor_at) != today) {
            continue;
        }
        const std::string key = fmt::format("anchor_woke:{}:{}", anchor.id, today);
        if (store.meta().get_meta(key)) {
            continue;
        }
        util::warn_if_failed(store.meta().set_meta(key, "1"), "[anchor] 节点日标记没存上");
        spdlog::info("[anchor] 锚点 #{} 节点日（len={}）：接住型应援", anchor.id,
                     util::utf8_char_count(anchor.title));
        tell(outlet.scenario_anchor_day, anchor.title);
    }
}

void start_progress_scan(gateway::GatewayContext& gateway, util::AsyncRuntime& runtime,
                         std::shared_ptr<storage::Store> store,
                         std::function<void(std::string, std::string)> on_progress,
                         std::string_view persona_id, std::int64_t now) {
    const std::string key = fmt::format("progress_scan_day_{}", persona_id);
    const std::string today = util::local_date_string(now);
    if (store->meta().get_meta(key) == today) {
        return;
    }
    // Marked first: a scan that fails is not tried again today.
    util::warn_if_failed(store->meta().set_meta(key, today), "[progress] 扫描日标记没存上");
    runtime.post(
        [&gateway, store = std::move(store), sink = std::move(on_progress),
         persona = std::string(persona_id)] { memory::run_progress_scan(gateway, *store, sink, persona); });
}

}  // namespace orvane::life
