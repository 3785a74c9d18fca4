#include "life/activity_run.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "character/body.h"
#include "character/emotion.h"
#include "character/mood_events.h"
#include "character/persona_locks.h"
#include "life/life_loop.h"
#include "storage/store.h"
#include "storage/store_meta.h"
#include "storage/store_plans.h"
#include "util/clock.h"
#include "util/local_dates.h"
#include "util/random.h"
#include "util/textutil.h"
#include "util/utf8.h"

namespace orvane::life {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::int64_t kCommitSecs = 180;

// ---- in-flight rounds ----

std::mutex g_in_flight_mutex;  // guards g_in_flight
std::set<std::tuple<std::string, std::int64_t, std::string>, std::less<>> g_in_flight;

// Registered while it lives; false from claim() when that round already runs.
class RoundClaim {
public:
    RoundClaim(std::string persona_id, std::int64_t started_at, std::string phase)
        : key_(std::move(persona_id), started_at, std::move(phase)) {}
    RoundClaim(RoundClaim&& other) noexcept
        : key_(std::move(other.key_)), held_(std::exchange(other.held_, false)) {}
    RoundClaim(const RoundClaim&) = delete;
    ~RoundClaim() {
        if (held_) {
            std::lock_guard lock(g_in_flight_mutex);
            g_in_flight.erase(key_);
        }
    }
    bool claim() {
        std::lock_guard lock(g_in_flight_mutex);
        held_ = g_in_flight.insert(key_).second;
        return held_;
    }

private:
    std::tuple<std::string, std::int64_t, std::string> key_;
    bool held_ = false;
};

// Posts a round with its claim; none when that round already runs.
template <class Body>
void spawn_round(const ActivityServices& services, std::string_view persona_id, std::int64_t started_at,
                 std::string_view phase, Body body) {
    auto claim = std::make_shared<RoundClaim>(std::string(persona_id), started_at, std::string(phase));
    if (!claim->claim()) {
        return;
    }
    services.rounds->runtime.post([claim, body = std::move(body)] { body(); });
}

int local_hour_or_noon(std::int64_t t) {
    auto tm = util::local_tm(t);
    return tm ? tm->tm_hour : 12;
}

void lift_mood_for_eager_start(storage::Store& store, std::string_view persona_id,
                               std::string_view intent_text) {
    character::update_emotion_state(store, persona_id, [&](character::EmotionalState& state) {
        character::apply_mood_event(state, character::FeelEventKind::Win, 1,
                                    fmt::format("开始喜欢的事：{}", intent_text), std::nullopt);
    });
    spdlog::info("[activity] eager，施加轻量好心情 len={}", util::utf8_char_count(intent_text));
}

// ---- the step's pieces ----

void meal_invitation(const ActivityServices& services, const character::Persona& persona,
                     std::string_view day, const storage::Intent& slot, std::int64_t now) {
    if (!contains_any_word(slot.text, {"午饭", "晚饭", "吃饭", "用餐", "做饭", "做菜", "下厨", "做顿"}) ||
        slot.status == "with_friend") {
        return;
    }
    storage::Store& store = *services.store;
    const std::string key = fmt::format("meal_invite_{}_{}", persona.id, day);
    std::int64_t count = 0;
    std::int64_t last = 0;
    if (auto stored = store.meta().get_meta(key)) {
        const auto colon = stored->find(':');
        auto number = [](std::string_view text) -> std::optional<std::int64_t> {
            std::string_view digits = text;
            if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
                digits.remove_prefix(1);
            }
            if (!util::is_digit_string(digits)) {
                return std::nullopt;
            }
            return std::stoll(std::string(text));
        };
        if (colon != std::string::npos) {
            auto c = number(std::string_view(*stored).substr(0, colon));
            auto l = number(std::string_view(*stored).substr(colon + 1));
            if (c && l) {
                count = *c;
                last = *l;
            }
        }
    }
    if (count >= 2 || (last >= 1 && now - last < 10'800)) {
        return;
    }
    (void)store.meta().set_meta(
        key, fmt::format("{}:{}", count + 1, now));  // dropped: at worst one more invitation
    spdlog::info("[activity] 饭点事件：她切到 len={} → 发布 meal_time 给表达引擎",
                 util::utf8_char_count(slot.text));
    if (services.expression) {
        expression::publish_event(*services.expression, {expression::events::MealTime{slot.text}});
    }
}

void scheduled_meal(const ActivityServices& services, const character::Persona& persona, std::string_view day,
                    const storage::Intent& slot) {
    if ((slot.clip != "kitchen_cook" && slot.clip != "dining_eat") || slot.sleep) {
        return;
    }
    storage::Store& store = *services.store;
    const std::int64_t cost = meal_cost_cents();
    const std::string key = fmt::format("sched_meal_{}_{}_{}_{}", persona.id, day, slot.start_hour,
                                        util::clip_text(slot.clip, 24));
    if (store.meta().get_meta(key)) {
        return;
    }
    (void)store.meta().set_meta(key, "1");  // dropped: the slot may be served once more
    const int hour = local_hour_or_noon(util::now_secs());
    const std::string meal = scheduled_meal_text(slot.clip, hour);
    const std::string eaten = character::eat_meal(store, persona, meal, cost);
    spdlog::info("[activity] 日程饭结算（动画={}）len={}", slot.clip, util::utf8_char_count(eaten));
}

std::optional<std::size_t> first_open(const std::vector<ActivityRun>& runs) {
    for (std::size_t i = 0; i < runs.size(); ++i) {
        if (!runs[i].ended_at) {
            return i;
        }
    }
    return std::nullopt;
}

void spawn_end(const ActivityServices& services, const character::Persona& persona, const std::string& day,
               const ActivityRun& run) {
    spawn_round(services, persona.id, run.started_at, "end",
                [services, persona, day, run] { run_activity_end(services, persona, day, run); });
}

}  // namespace

bool contains_any_word(std::string_view text, std::initializer_list<std::string_view> words) {
    std::string lowered(text);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view word) { return lowered.find(word) != std::string::npos; });
}

std::int64_t meal_cost_cents() {
    const double u = std::min(util::random_unit(), 1.0);
    return static_cast<std::int64_t>(std::round((u * 3000 + 1500) / 10)) * 10;
}

std::string scheduled_meal_text(std::string_view clip, int hour) {
    const bool late = hour < 6 || hour >= 21;
    if (clip == "kitchen_cook") {
        // Cooking late at night makes a late supper; takeout has no part in it.
        return late ? "做了顿夜宵" : hour <= 9 ? "做了顿早饭" : hour <= 14 ? "做了顿午饭" : "做了顿晚饭";
    }
    return late         ? "深夜点了份外卖"
           : hour <= 9  ? "外卖点了早饭"
           : hour <= 14 ? "外卖点了午饭"
                        : "外卖点了晚饭";
}

std::string_view activity_outcome_word(ActivityOutcome outcome) {
    switch (outcome) {
        case ActivityOutcome::Blocker:
            return "blocker";
        case ActivityOutcome::Progress:
            return "progress";
        case ActivityOutcome::Done:
            return "done";
        case ActivityOutcome::SmallWin:
            return "small_win";
        case ActivityOutcome::Fumble:
            return "fumble";
    }
    return "progress";
}

std::string_view activity_outcome_name(ActivityOutcome outcome) {
    switch (outcome) {
        case ActivityOutcome::Blocker:
            return "Blocker";
        case ActivityOutcome::Progress:
            return "Progress";
        case ActivityOutcome::Done:
            return "Done";
        case ActivityOutcome::SmallWin:
            return "SmallWin";
        case ActivityOutcome::Fumble:
            return "Fumble";
    }
    return "Progress";
}

void update_activity_runs(storage::Store& store, std::string_view persona_id, std::string_view day,
                          const std::function<bool(std::vector<ActivityRun>&)>& change) {
    std::lock_guard lock(character::persona_state_mutex(persona_id));
    std::vector<ActivityRun> runs = load_activity_runs(store, persona_id, day);
    if (change(runs)) {
        save_activity_runs(store, persona_id, day, runs);
    }
}

std::optional<std::uint32_t> next_slot_hour(std::span<const storage::Intent> plan, std::uint32_t hour) {
    std::optional<std::uint32_t> next;
    for (const auto& item : plan) {
        if (item.start_hour > hour && (!next || item.start_hour < *next)) {
            next = item.start_hour;
        }
    }
    return next;
}

std::pair<std::int64_t, double> activity_progress(std::int64_t started_at, std::optional<std::uint32_t> next,
                                                  std::int64_t now) {
    std::int64_t end = started_at + 7'200;
    if (next) {
        end = now;
        auto date = util::local_date(now);
        if (*next <= 23 && date) {
            end = util::unique_local_time(*date, static_cast<int>(*next), 0, 0).value_or(now);
        }
    }
    const std::int64_t span = std::max(started_at + 1'800, end) - started_at;
    const std::int64_t elapsed = now - started_at;
    const double progress = span <= 0 ? 0.0 : std::clamp(static_cast<double>(elapsed) / span, 0.0, 1.0);
    return {elapsed, progress};
}

void commit_run_start(storage::Store& store, std::string_view persona_id, ActivityRun& run,
                      std::int64_t now) {
    if (run.start_committed || now - run.started_at < kCommitSecs) {
        return;
    }
    run.start_committed = true;
    run.checkpoints.push_back(
        Checkpoint{"start", run.started_at, std::exchange(run.pending_start_detail, {}), {}});
    if (run.pending_eager) {
        lift_mood_for_eager_start(store, persona_id, run.intent_text);
    }
}

void late_start_answered(storage::Store& store, std::string_view persona_id, ActivityRun& run) {
    auto start = std::find_if(run.checkpoints.begin(), run.checkpoints.end(),
                              [](const Checkpoint& c) { return c.phase == "start"; });
    if (start == run.checkpoints.end() || !start->detail.empty()) {
        return;  // that entry has its words already
    }
    start->detail = std::exchange(run.pending_start_detail, {});
    if (run.pending_eager) {
        lift_mood_for_eager_start(store, persona_id, run.intent_text);
    }
}

void settle_activity_mood(storage::Store& store, std::string_view persona_id, ActivityOutcome outcome,
                          std::string_view text) {
    using Kind = character::FeelEventKind;
    Kind kind = Kind::Accomplished;
    switch (outcome) {
        case ActivityOutcome::Progress:
            return;
        case ActivityOutcome::Done:
            kind = Kind::Accomplished;
            break;
        case ActivityOutcome::SmallWin:
            kind = Kind::Win;
            break;
        case ActivityOutcome::Blocker:
            kind = Kind::Frustrated;
            break;
        case ActivityOutcome::Fumble:
            kind = Kind::Failed;
            break;
    }
    const std::string reason(util::trim_white_space(text));
    character::update_emotion_state(store, persona_id, [&](character::EmotionalState& state) {
        character::apply_mood_event(state, kind, 2, reason, std::nullopt);
    });
    spdlog::info("[activity] 心情结算 {} len={}", activity_outcome_name(outcome),
                 util::utf8_char_count(reason));
}

bool activity_round_in_flight(std::string_view persona_id, std::int64_t started_at, std::string_view phase) {
    std::lock_guard lock(g_in_flight_mutex);
    return g_in_flight.contains(std::make_tuple(std::string(persona_id), started_at, std::string(phase)));
}

void run_activity_step(const ActivityServices& services, const character::Persona& persona,
                       const std::vector<storage::Intent>& plan, std::uint32_t hour, std::int64_t now) {
    if (!util::local_date(now)) {
        return;
    }
    const std::string day = util::local_date_string(now);
    storage::Store& store = *services.store;
    auto slot = storage::current_slot(plan, hour);
    if (!slot) {
        std::optional<ActivityRun> ended;
        update_activity_runs(store, persona.id, day, [&](std::vector<ActivityRun>& runs) {
            auto open = first_open(runs);
            if (!open) {
                return false;
            }
            runs[*open].ended_at = now;
            ended = runs[*open];
            return true;
        });
        if (ended && !ended->is_routine) {
            spawn_end(services, persona, day, *ended);
        }
        return;
    }
    const storage::Intent& intent = slot->intent;
    bool goes_on = false;
    std::optional<ActivityRun> other;
    std::optional<ActivityRun> mid_due;
    std::string previous;
    update_activity_runs(store, persona.id, day, [&](std::vector<ActivityRun>& runs) {
        auto open = first_open(runs);
        if (!open) {
            return false;
        }
        if (runs[*open].intent_text != intent.text) {
            other = runs[*open];
            return false;
        }
        goes_on = true;
        ActivityRun& run = runs[*open];
        commit_run_start(store, persona.id, run, now);
        if (run.did_mid || run.is_routine || !run.start_committed) {
            return true;
        }
        auto [elapsed, progress] = activity_progress(run.started_at, next_slot_hour(plan, hour), now);
        if (progress >= run.mid_point && elapsed >= kCommitSecs) {
            // Marked when the round starts, so a slow round is not started
            // again by the next pass; the round adds its checkpoint.
            run.did_mid = true;
            mid_due = run;
            auto start = std::find_if(run.checkpoints.begin(), run.checkpoints.end(),
                                      [](const Checkpoint& c) { return c.phase == "start"; });
            previous = start == run.checkpoints.end() ? std::string() : start->detail;
        }
        return true;
    });
    if (goes_on) {
        if (mid_due) {
            spawn_round(services, persona.id, mid_due->started_at, "mid",
                        [services, persona, day, run = *mid_due, previous, now] {
                            run_activity_mid(services, persona, day, run.started_at, run.intent_text,
                                             previous, now);
                        });
        }
        return;
    }
    meal_invitation(services, persona, day, intent, now);
    scheduled_meal(services, persona, day, intent);
    if (other) {
        const std::int64_t elapsed = now - other->started_at;
        if (elapsed >= kCommitSecs) {
            // Marked ended now; the end round fills in how it ended.
            update_activity_runs(store, persona.id, day, [&](std::vector<ActivityRun>& runs) {
                for (auto& run : runs) {
                    if (run.started_at == other->started_at && !run.ended_at) {
                        run.ended_at = now;
                        return true;
                    }
                }
                return false;
            });
            spawn_end(services, persona, day, *other);
        } else {
            spdlog::info("[activity] 活动（len={}）仅持续 {}s（<{}s），判定为抖动，丢弃 run",
                         util::utf8_char_count(other->intent_text), elapsed, kCommitSecs);
            update_activity_runs(store, persona.id, day, [&](std::vector<ActivityRun>& runs) {
                std::erase_if(runs,
                              [&](const ActivityRun& run) { return run.started_at == other->started_at; });
                return true;
            });
        }
    }
    ActivityRun fresh;
    fresh.day = day;
    fresh.intent_text = intent.text;
    fresh.clip = intent.clip;
    fresh.started_at = now;
    fresh.mid_point = 0.3 + 0.4 * util::random_unit();
    update_activity_runs(store, persona.id, day, [&](std::vector<ActivityRun>& runs) {
        runs.push_back(fresh);
        return true;
    });
    spawn_round(services, persona.id, now, "start",
                [services, persona, day, text = intent.text, out = intent.out, now] {
                    run_activity_start(services, persona, day, text, out, now);
                });
}

void spawn_activity_step(LifePass& pass) {
    LifeServices& services = pass.services;
    if (!services.rounds) {
        return;
    }
    ActivityServices activity{services.rounds, services.store, services.companions, services.expression};
    std::vector<storage::Intent> plan = services.store->plans()
                                            .get_schedule_day(pass.persona.id, pass.today)
                                            .value_or(std::vector<storage::Intent>{});
    const auto tm = util::local_tm(pass.now);
    const std::uint32_t hour = tm ? static_cast<std::uint32_t>(tm->tm_hour) : 0;
    spawn_detached(services, [activity, persona = pass.persona, plan = std::move(plan), hour,
                              now = pass.now] { run_activity_step(activity, persona, plan, hour, now); });
}

}  // namespace orvane::life
