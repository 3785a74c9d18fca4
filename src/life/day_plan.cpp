#include "life/day_plan.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "character/clip_scenes.h"
#include "gateway/gateway.h"
#include "life/life_loop.h"
#include "reply/context_records.h"
#include "reply/read_schedule.h"
#include "reply/user_situation.h"
#include "storage/jobs/producers.h"
#include "storage/records/day_plans.h"
#include "storage/store.h"
#include "storage/store_messages.h"
#include "storage/store_meta.h"
#include "storage/store_plans.h"
#include "util/clock.h"
#include "util/local_dates.h"
#include "util/textutil.h"
#include "util/utf8.h"

namespace orvane::life {

namespace {

using nlohmann::json;

constexpr std::int64_t kWeekSecs = 604'800;
constexpr std::int64_t kNoticeEverySecs = 21'600;
constexpr std::int64_t kNotifyEverySecs = 3'600;
constexpr std::string_view kNotifyTitle = "Orvane · 提醒";

std::int64_t meta_number(storage::Store& store, std::string_view key) {
    auto stored = store.meta().get_meta(key);
    if (!stored) {
        return 0;
    }
    std::int64_t value = 0;
    const char* begin = stored->data();
    const char* end = begin + stored->size();
    auto [at, error] = std::from_chars(begin, end, value);
    return error == std::errc() && at == end ? value : 0;
}

std::string last_try_key(std::string_view persona_id) {
    return fmt::format("plan_last_try_{}", persona_id);
}

std::uint32_t local_hour_of(std::int64_t now) {
    auto tm = util::local_tm(now);
    return tm ? static_cast<std::uint32_t>(tm->tm_hour) : 12;
}

std::string scene_list(std::string_view persona_id) {
    std::string lines;
    for (const auto& entry : character::persona_clip_pool(persona_id)) {
        if (!lines.empty()) {
            lines += '\n';
        }
        lines += fmt::format("{}：{}", entry.key, entry.desc);
    }
    return lines;
}

std::string plan_summary(const std::vector<storage::Intent>& plan) {
    std::string summary;
    for (const auto& item : plan) {
        if (!summary.empty()) {
            summary += "，";
        }
        summary += fmt::format("{}点（len={}）{}", item.start_hour, util::utf8_char_count(item.text),
                               item.clip.empty() ? std::string() : fmt::format("→{}", item.clip));
    }
    return summary;
}

// Told: the user hears of it (chat and desktop, each at its own pace).
// Silent: the gateway did not answer at all, and the chat already says so.
enum class FailureNotice : std::uint8_t { Told, Silent };

void record_failure(const PlanTask& task, std::string_view failure, std::int64_t now,
                    FailureNotice notice_kind = FailureNotice::Told) {
    storage::Store& store = *task.store;
    const PlanFailureKind kind = plan_failure_kind(failure);
    // Failed meta writes are dropped: the step's throttle still paces the retry.
    (void)store.meta().set_meta("plan_fallback", task.day);
    (void)store.meta().set_meta(storage::kPlanFallbackKindKey, plan_failure_kind_name(kind));
    const std::string notice =
        plan_failure_notice(failure, plan_retry_delay(task.persona, kind, task.last_try));
    spdlog::warn("[schedule] {}", notice);
    if (notice_kind == FailureNotice::Silent) {
        return;
    }
    if (now - meta_number(store, "plan_notice_ts") >= kNoticeEverySecs) {
        (void)store.meta().set_meta("plan_notice_ts", std::to_string(now));
        nlohmann::ordered_json payload;
        payload["kind"] = "warn";
        payload["text"] = notice;
        (void)task.rounds->events.emit("app-notice", payload);  // no page open is no fault
    }
    if (now - meta_number(store, "plan_notify_ts") >= kNotifyEverySecs) {
        (void)store.meta().set_meta("plan_notify_ts", std::to_string(now));
        spdlog::info("[notify] 应用提醒 len={}", util::utf8_char_count(notice));
        if (task.notifier != nullptr) {
            if (auto sent = task.notifier->notify(kNotifyTitle, notice); !sent) {
                spdlog::warn("[notify] 应用提醒未送达: {}", sent.error().message);
            }
        }
    }
}

void store_plan(const PlanTask& task, std::vector<storage::Intent> plan, std::int64_t now) {
    storage::Store& store = *task.store;
    spdlog::info("[schedule] 今日日程（{} 项）: {}", plan.size(), plan_summary(plan));
    (void)store.meta().set_meta("plan_fallback", "");
    (void)store.meta().set_meta(storage::kPlanFallbackKindKey, "");
    // Sorted on write, so the item in force is found in list order.
    (void)store.plans().upsert_schedule_day(task.persona.id, task.day,
                                            plan);  // a failure leaves no plan: tried again
    (void)store.meta().set_meta(storage::plan_gate_defers_key(task.persona.id, task.day), "");
    if (reply::count_unread_user_messages(store, task.persona.id) > 0) {
        storage::jobs::schedule_read_job(store, task.persona.id, now + 2);
        spdlog::info("[schedule] 日程落地，门控期间有未读，安排马上读手机");
    }
}

}  // namespace

std::string plan_time_label(std::int64_t now) {
    auto tm = util::local_tm(now);
    const int hour = tm ? tm->tm_hour : 12;
    if (hour < 5) {
        return fmt::format("凌晨 {} 点", hour);
    }
    if (hour < 9) {
        return fmt::format("清早 {} 点", hour);
    }
    if (hour < 12) {
        return fmt::format("上午 {} 点", hour);
    }
    if (hour < 13) {
        return "中午 12 点";
    }
    if (hour < 18) {
        return fmt::format("下午 {} 点", hour);
    }
    if (hour < 23) {
        return fmt::format("晚上 {} 点", hour);
    }
    return fmt::format("深夜 {} 点", hour);
}

std::string chat_rhythm_hint(const std::array<std::int64_t, 24>& per_hour) {
    std::int64_t total = 0;
    for (auto n : per_hour) {
        total += n;
    }
    if (total < 10) {
        return {};
    }
    const double threshold = std::max(static_cast<double>(total) * 0.08, 1.0);
    std::string runs;
    for (int hour = 0; hour < 24;) {
        if (static_cast<double>(per_hour[hour]) < threshold) {
            ++hour;
            continue;
        }
        int last = hour;
        while (last + 1 < 24 && static_cast<double>(per_hour[last + 1]) >= threshold) {
            ++last;
        }
        if (!runs.empty()) {
            runs += "、";
        }
        runs += last == hour ? fmt::format("{}点", hour) : fmt::format("{}-{}点", hour, last);
        hour = last + 1;
    }
    if (runs.empty()) {
        return {};
    }
    return fmt::format(
        "你是陪 TA 工作/学习的人：TA 最近常在 {} "
        "活跃——这些时段里多排你自己的正事（画画/看书这类安静的事）和随时能停下来说话的活动；看电视/追剧/"
        "躺着刷手机这类纯消遣，尽量排在 "
        "TA 不活跃的时段自己看；晚上想看什么，可以约 TA "
        "同时看、边看边聊（你们隔着屏幕只能同时，不能同空间，别约成「一起看」的见面）。",
        runs);
}

std::string chat_rhythm_hint(storage::Store& store, std::string_view persona_id, std::int64_t now) {
    auto messages = store.messages().messages_since(persona_id, now - kWeekSecs);
    if (!messages) {
        return {};
    }
    std::array<std::int64_t, 24> per_hour{};
    for (const auto& message : *messages) {
        if (message.role != "user") {
            continue;
        }
        if (auto tm = util::local_tm(message.created_at)) {
            ++per_hour[static_cast<std::size_t>(tm->tm_hour)];
        }
    }
    return chat_rhythm_hint(per_hour);
}

std::string yesterday_plan_text(storage::Store& store, std::string_view persona_id, std::int64_t now) {
    auto plan = store.plans().get_schedule_day(persona_id, util::local_date_string(now - 86'400));
    std::string text;
    for (const auto& item : plan.value_or(std::vector<storage::Intent>{})) {
        if (!text.empty()) {
            text += "、";
        }
        text += fmt::format("{}点 {}", item.start_hour, item.text);
    }
    return text;
}

PlanFailureKind plan_failure_kind(std::string_view failure) {
    if (failure == "no_key" || failure.find("余额不足") != std::string_view::npos ||
        failure.find("Key 无效") != std::string_view::npos) {
        return PlanFailureKind::Blocked;
    }
    return PlanFailureKind::Transient;
}

std::string_view plan_failure_kind_name(PlanFailureKind kind) {
    return kind == PlanFailureKind::Blocked ? "blocked" : "transient";
}

std::int64_t plan_retry_interval(const character::Persona& persona, PlanFailureKind kind, std::int64_t at) {
    if (kind == PlanFailureKind::Blocked) {
        return 3'600;
    }
    const std::uint32_t hour = local_hour_of(at);
    const std::uint32_t bed = persona.sleep_window ? persona.sleep_window->start_hour : 23;
    const std::uint32_t wake = persona.sleep_window ? persona.sleep_window->end_hour : 7;
    return wake <= hour && hour < bed ? 120 : 600;
}

std::int64_t plan_retry_delay(const character::Persona& persona, PlanFailureKind kind,
                              std::int64_t last_try) {
    // The interval holds for a whole local hour, so the first moment the step
    // finds it passed lies in the hour of the last try or in one of the next
    // two (no interval is longer than an hour).
    std::int64_t t = last_try;
    for (int hour = 0; hour < 3; ++hour) {
        const std::int64_t due = last_try + plan_retry_interval(persona, kind, t);
        auto tm = util::local_tm(t);
        const std::int64_t next_hour = tm ? t + 3'600 - (tm->tm_min * 60 + tm->tm_sec) : due;
        if (due < next_hour) {
            return std::max(due, t) - last_try;
        }
        t = next_hour;
    }
    return t - last_try;
}

std::string plan_failure_notice(std::string_view failure, std::int64_t retry_secs) {
    if (failure == "no_key") {
        return "网关的设备凭证还没有放好：今天的日程没生成。凭证放在哪里见 README 的「Run "
               "it」一节，放好后我会自动重新生成。";
    }
    if (failure.find("余额不足") != std::string_view::npos) {
        return "余额不足：今天的日程没生成。充值后不用管我，1 小时内我会自动重新生成。";
    }
    // Whole hours as such; otherwise the minutes, rounded up so the retry is
    // never later than said.
    const std::string wait = retry_secs % 3'600 == 0 ? fmt::format("{} 小时", retry_secs / 3'600)
                                                     : fmt::format("{} 分钟", (retry_secs + 59) / 60);
    return fmt::format(
        "日程生成失败（{}）：{}后自动重试。如果一直失败，请检查网关是否在运行、设备凭证是否放好（见 README "
        "的「Run it」一节）。",
        util::clip_text(failure, 80), wait);
}

json plan_request(const PlanTask& task, const character::ContextTexts& context, std::int64_t now) {
    const character::Persona& persona = task.persona;
    storage::Store& store = *task.store;
    reply::UserSituation situation = reply::user_situation_lines(store, persona, now);
    situation.time_label = plan_time_label(now);
    const std::uint32_t bed = persona.sleep_window ? persona.sleep_window->start_hour : 23;
    const std::uint32_t wake = persona.sleep_window ? persona.sleep_window->end_hour : 7;
    json friends = json::array();
    for (const auto& friend_entry : persona.friends) {
        friends.push_back(friend_entry.name);
    }
    json body = json::object();
    body["mode"] = "plan";
    body["hour"] = local_hour_of(now);
    body["bed_hour"] = bed;
    body["wake_hour"] = wake;
    body["plan_context"] = context.joined();
    body["persona_id"] = reply::gateway_persona_id(persona.id);
    body["scene"] = character::context_scene_name(character::ContextScene::Proactive);
    body["time_anchor"] = context.time_anchor;
    body["yesterday"] = task.yesterday;
    body["rhythm"] = chat_rhythm_hint(store, persona.id, now);
    body["companion_ctx"] = reply::plan_context_text(persona.sleep_window.has_value(), bed, situation);
    body["scene_list"] = scene_list(persona.id);
    body["friends"] = std::move(friends);
    body["day_off"] = storage::is_rest_day(now);
    body["allowed_clips"] = reply::idle_clip_keys(persona);
    return body;
}

void generate_daily_plan(const PlanTask& task) {
    // The flag goes down however the task ends.
    struct ClearFlag {
        std::atomic<bool>& flag;
        ~ClearFlag() { flag.store(false); }
    } clear{*task.in_flight};
    spdlog::info("[schedule] 开始生成今日日程 {}", task.day);
    const std::int64_t now = util::now_secs();
    auto prompt = character::round_prompt(*task.rounds, *task.store, *task.companions, task.persona,
                                          character::ContextScene::Proactive, now);
    const character::ContextTexts context = prompt ? prompt->context : character::ContextTexts{};
    json body = plan_request(task, context, now);
    spdlog::info("[dispatch] 今日计划(plan) → /v1/replan mode=plan");
    auto answer = gateway::gateway_post(task.rounds->gateway, "/v1/replan", std::move(body));
    if (!answer) {
        record_failure(task, gateway::gateway_error_text(answer.error()), now,
                       gateway::is_unreachable(answer.error()) ? FailureNotice::Silent : FailureNotice::Told);
        return;
    }
    std::vector<storage::Intent> plan;
    if (answer->is_object()) {
        if (auto intents = answer->find("intents"); intents != answer->end()) {
            plan = storage::parse_intent(*intents);
        }
    }
    if (plan.empty()) {
        record_failure(task, kUnreadablePlan, now);
        return;
    }
    store_plan(task, std::move(plan), now);
}

void trigger_day_plan(LifePass& pass) {
    LifeServices& services = pass.services;
    storage::Store& store = *services.store;
    const character::Persona& persona = pass.persona;
    const bool has_plan = store.plans().get_schedule_day(persona.id, pass.today).has_value();
    const bool fallback_today = store.meta().get_meta("plan_fallback") == pass.today;
    const PlanFailureKind kind = store.meta().get_meta(storage::kPlanFallbackKindKey) == "blocked"
                                     ? PlanFailureKind::Blocked
                                     : PlanFailureKind::Transient;
    const std::int64_t interval = plan_retry_interval(persona, kind, pass.now);
    const std::int64_t last = meta_number(store, last_try_key(persona.id));
    const bool due = last == 0 || pass.now - last >= interval;
    if ((has_plan && !fallback_today) || !due || !services.rounds || !services.runtime) {
        return;
    }
    if (services.plan_generation_running->exchange(true)) {
        return;
    }
    (void)store.meta().set_meta(last_try_key(persona.id),
                                std::to_string(pass.now));  // dropped: retried sooner
    PlanTask task{services.rounds,
                  services.store,
                  services.companions,
                  services.notifier,
                  services.plan_generation_running,
                  persona,
                  pass.today,
                  yesterday_plan_text(store, persona.id, pass.now),
                  pass.now};
    spawn_detached(services, [task = std::move(task)] { generate_daily_plan(task); });
}

}  // namespace orvane::life
