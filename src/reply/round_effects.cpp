#include "reply/round_effects.h"

#include <mutex>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "character/companion.h"
#include "character/emotion.h"
#include "reply/feel_event.h"
#include "reply/outing_finish.h"
#include "storage/records/day_plans.h"
#include "storage/store.h"
#include "storage/store_plans.h"
#include "util/clock.h"
#include "util/textutil.h"

namespace orvane::reply {

namespace {

std::mutex replan_mutex;
ReplanAfterChat replan_installed;

ReplanAfterChat installed_replan() {
    std::lock_guard lock(replan_mutex);
    return replan_installed;
}

void emit_behavior(const RoundTarget& target, std::string_view key, const std::string& value) {
    nlohmann::ordered_json payload;
    payload[std::string(key)] = value;  // "behavior" and "emphasis" both sort before "persona_id"
    payload["persona_id"] = target.persona_id;
    if (auto emitted = target.app.events.emit("companion-behavior", payload); !emitted) {
        spdlog::warn("[behavior] companion-behavior 未送达: {}", emitted.error());
    }
}

void apply_body_language(const RoundTarget& target, tools::RoundEffects& effects, ReplyRound round) {
    if (auto behavior = std::exchange(effects.behavior, std::nullopt)) {
        if (round == ReplyRound::Note) {
            spdlog::info("[behavior] 纸条触发身体意图: {}", *behavior);
        }
        emit_behavior(target, "behavior", *behavior);
    }
    if (auto emphasis = std::exchange(effects.emphasis, std::nullopt)) {
        if (round == ReplyRound::Note) {
            spdlog::info("[behavior] 纸条触发情绪符号: {}", *emphasis);
        }
        emit_behavior(target, "emphasis", *emphasis);
    }
}

// True when the plan was stored with the decision in it.
bool store_plan_decision(const RoundTarget& target, const std::string& text, std::uint32_t hour,
                         const std::string& today, std::vector<storage::Intent>& plan) {
    if (auto stored = target.store.plans().get_schedule_day(target.persona_id, today)) {
        plan = std::move(*stored);
        if (!storage::insert_with_friend_slot(plan, hour, text)) {
            return false;
        }
    } else {
        storage::Intent item = storage::new_planned_intent(hour, text);
        item.status = "with_friend";
        plan = {std::move(item)};
    }
    if (auto saved = target.store.plans().upsert_schedule_day(target.persona_id, today, plan); !saved) {
        spdlog::warn("[plan] 日程保存失败: {}", saved.error().message);
        return false;
    }
    return true;
}

void apply_plan_decision(const RoundTarget& target, const std::string& text, ReplyRound round) {
    const std::int64_t now = util::now_secs();
    const std::string today = util::local_date_string(now);
    const std::uint32_t hour = character::current_local_hour();
    const bool promise = round == ReplyRound::Promise;
    std::vector<storage::Intent> plan;
    if (store_plan_decision(target, text, hour, today, plan)) {
        const storage::SlotClip slot = storage::current_slot_clip(plan, hour);
        const std::string& clip = slot.clip;
        const bool semantic = slot.in_slot;
        spdlog::info("{}{}点「{}」→ clip=\"{}\" semantic={}",
                     promise ? "[plan] 兑现回合改日程：" : "[plan] 改日程落地：", hour, text, clip, semantic);
        nlohmann::ordered_json payload;
        payload["clip"] = clip;
        payload["persona_id"] = target.persona_id;
        payload["semantic"] = semantic;
        if (auto emitted = target.app.events.emit("companion-activity", payload); !emitted) {
            spdlog::warn("[plan] companion-activity 未送达: {}", emitted.error());
        }
    } else {
        spdlog::info("{}", promise ? "[plan] 兑现回合改日程：日程无改动（人在外 / 空决定 / 保存失败）"
                                   : "[plan] 改日程落地：日程无改动（人在外 / 空决定 / 保存失败），仅重排");
    }
    if (promise) {
        return;
    }
    {
        std::lock_guard lock(target.app.companions.mutex);
        character::set_current_activity(target.app.companions.state_for(target.persona_id), text);
    }
    if (auto replan = installed_replan()) {
        replan(target.persona_id, text);
    } else {
        spdlog::warn("[plan] 聊天后重排未接入，今天余下的安排不变");
    }
}

void apply_feel(const RoundTarget& target, tools::RoundEffects& effects, DesktopUpdate update,
                std::string_view channel) {
    if (auto event = std::exchange(effects.feel_event, std::nullopt)) {
        apply_feel_event(target.app, target.store, target.persona_id, *event, update, channel);
    }
}

void apply_note_soul_mood(const RoundTarget& target, const character::SoulMoodUpdate& update) {
    const character::EmotionalState saved = character::update_emotion_state(
        target.store, target.persona_id,
        [&](character::EmotionalState& state) { character::apply_soul_mood(state, update); });
    std::lock_guard lock(target.app.companions.mutex);
    target.app.companions.state_for(target.persona_id).emotion = saved;
}

}  // namespace

void install_replan_after_chat(ReplanAfterChat replan) {
    std::lock_guard lock(replan_mutex);
    replan_installed = std::move(replan);
}

void apply_round_effects(ReplyRound round, const RoundTarget& target, tools::RoundEffects& effects,
                         const std::optional<character::SoulMoodUpdate>& note_soul_mood) {
    const bool finish_outing = std::exchange(effects.finish_outing, false);
    const bool finish_activity = std::exchange(effects.finish_activity, false);
    const std::optional<std::string> plan = std::exchange(effects.plan_decision, std::nullopt);

    switch (round) {
        case ReplyRound::Chat:
        case ReplyRound::Promise: {
            const bool chat = round == ReplyRound::Chat;
            if (target.active_persona) {
                if (finish_outing) {
                    apply_finish_outing(target.app, target.store, target.persona_id, util::now_secs());
                }
                if (chat && finish_activity) {
                    const std::int64_t now = util::now_secs();
                    apply_finish_activity(target.store, target.persona_id, util::local_date_string(now),
                                          character::current_local_hour());
                }
                apply_body_language(target, effects, round);
                if (plan) {
                    apply_plan_decision(target, *plan, round);
                }
            } else {
                // Her figure and day on the desktop are another persona's.
                effects.behavior.reset();
                effects.emphasis.reset();
            }
            apply_feel(target, effects, target.active_persona ? DesktopUpdate::Yes : DesktopUpdate::No,
                       chat ? "聊天" : "兑现承诺");
            return;
        }
        case ReplyRound::Note: {
            if (effects.feel_event) {
                effects.feel_event->earnest = true;
            }
            apply_feel(target, effects, DesktopUpdate::Yes, "纸条");
            if (note_soul_mood) {
                apply_note_soul_mood(target, *note_soul_mood);
            }
            apply_body_language(target, effects, round);
            if (finish_outing) {
                apply_finish_outing(target.app, target.store, target.persona_id, util::now_secs());
            }
            if (finish_activity) {
                const std::int64_t now = util::now_secs();
                apply_finish_activity(target.store, target.persona_id, util::local_date_string(now),
                                      character::current_local_hour());
            }
            return;
        }
    }
}

}  // namespace orvane::reply
