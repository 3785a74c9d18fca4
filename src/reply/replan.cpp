#include "reply/replan.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "character/clip_scenes.h"
#include "gateway/gateway.h"
#include "reply/user_situation.h"
#include "storage/store.h"
#include "storage/store_plans.h"
#include "util/clock.h"
#include "util/local_dates.h"
#include "util/textutil.h"

namespace orvane::reply {
namespace {

using nlohmann::json;

std::string scene_menu(std::string_view persona_id) {
    const auto& pool = character::persona_clip_pool(persona_id);
    if (pool.empty()) {
        return {};
    }
    std::string lines;
    for (const auto& entry : pool) {
        if (!lines.empty()) {
            lines += '\n';
        }
        lines += fmt::format("- {}：{}", entry.key, entry.desc);
    }
    return fmt::format(
        "重排的每一项也都必须带 clip 字段，值只能是下面列出的场景键，text "
        "按这个键写；一项就是一个画面——别在一项里混两个场景（「一边X一边Y」的双画面只挑一个写），简单的一餐"
        "就排吃饭，不必拆做饭（clip 用 dining_eat）：\n{}\n\n",
        lines);
}

std::string returned_summary(const std::vector<storage::Intent>& returned) {
    std::string summary;
    for (std::size_t i = 0; i < returned.size() && i < 6; ++i) {
        if (i > 0) {
            summary += ", ";
        }
        const auto& item = returned[i];
        summary += fmt::format("{}点→{}「{}」", item.start_hour, item.clip.empty() ? "无键" : item.clip,
                               util::clip_text(item.text, 12));
    }
    return summary;
}

bool keeps_its_place(const storage::Intent& item) {
    return item.status == storage::kStatusDone || item.status == storage::kStatusOuting;
}

}  // namespace

std::vector<storage::Intent> merge_replan(std::vector<storage::Intent> plan,
                                          const std::vector<storage::Intent>& returned, std::uint32_t hour) {
    std::optional<storage::Intent> under_way;
    if (auto found = std::find_if(plan.begin(), plan.end(),
                                  [hour](const storage::Intent& item) { return item.start_hour == hour; });
        found != plan.end()) {
        under_way = *found;
    }
    std::erase_if(plan, [hour](const storage::Intent& item) {
        return item.start_hour >= hour && !keeps_its_place(item);
    });
    for (const auto& item : returned) {
        if (item.start_hour >= hour) {
            plan.push_back(item);
        }
    }
    const bool hour_filled = std::any_of(
        plan.begin(), plan.end(), [hour](const storage::Intent& item) { return item.start_hour == hour; });
    if (!hour_filled && under_way) {
        plan.push_back(std::move(*under_way));
    }
    storage::sort_by_start_hour(plan);
    return plan;
}

void replan_after_chat(const character::RoundServices& services, storage::Store& store,
                       character::CompanionStates& companions, const ReplanRequest& request) {
    const character::Persona& persona = request.persona;
    const std::int64_t now = util::now_secs();
    auto prompt =
        character::round_prompt(services, store, companions, persona, character::ContextScene::Decision, now);
    if (!prompt) {
        spdlog::warn("[replan] 缺少人设上下文，日程未变");
        return;
    }
    const UserSituation situation = user_situation_lines(store, persona, now);
    const std::uint32_t bed_hour = persona.sleep_window ? persona.sleep_window->start_hour : 23;

    json body = json::object();
    body["plan_context"] =
        prompt->context.full_text + "\n\n" + prompt->context.situation_text + prompt->context.time_anchor;
    body["persona_id"] = persona.id;
    body["scene"] = character::context_scene_name(character::ContextScene::Decision);
    body["event"] = request.event;
    body["now_desc"] = "";
    body["hour"] = request.hour;
    body["bed_hour"] = bed_hour;
    body["scene_menu"] = scene_menu(persona.id);
    body["companion_ctx"] = plan_context_text(persona.sleep_window.has_value(), bed_hour, situation);
    body["allowed_clips"] = idle_clip_keys(persona);

    spdlog::info("[dispatch] 重规划(replan) → /v1/replan");
    auto answer = gateway::gateway_post(services.gateway, "/v1/replan", std::move(body));
    if (!answer) {
        spdlog::warn("[replan] /v1/replan 调用失败: {} ({})", gateway::gateway_error_log_text(answer.error()),
                     answer.error().detail);
        return;
    }
    const json& reply = *answer;
    const auto ok = reply.is_object() ? reply.find("ok") : reply.end();
    if (!reply.is_object() || ok == reply.end() || !ok->is_boolean() || !ok->get<bool>()) {
        std::string error = "（无 error 字段）";
        if (reply.is_object()) {
            if (auto found = reply.find("error"); found != reply.end() && found->is_string()) {
                error = found->get<std::string>();
            }
        }
        spdlog::warn("[replan] /v1/replan 返回失败：{}", error);
        return;
    }
    const auto intents = reply.find("intents");
    const std::vector<storage::Intent> returned =
        intents == reply.end() ? std::vector<storage::Intent>() : storage::parse_intent(*intents);
    if (returned.empty()) {
        spdlog::warn("[replan] 返回 ok 但 intents 为空：日程未变，保持原样");
        return;
    }
    auto stored = store.plans().get_schedule_day(persona.id, request.day);
    if (!stored) {
        return;
    }
    const std::vector<storage::Intent> plan = merge_replan(std::move(*stored), returned, request.hour);
    if (auto saved = store.plans().upsert_schedule_day(persona.id, request.day, plan); !saved) {
        spdlog::warn("[replan] 落库失败：{}", saved.error().message);
        return;
    }
    spdlog::info("[replan] 落库成功：当日 {} 条 | 新排 {} 项：{}", plan.size(), returned.size(),
                 returned_summary(returned));

    const storage::SlotClip slot = storage::current_slot_clip(plan, request.hour);
    spdlog::info("[replan] 下发当前活动 → clip=\"{}\" semantic={}", slot.clip, slot.in_slot);
    nlohmann::ordered_json payload;
    payload["clip"] = slot.clip;
    payload["persona_id"] = persona.id;
    payload["semantic"] = slot.in_slot;
    if (auto emitted = services.events.emit("companion-activity", payload); !emitted) {
        spdlog::warn("[replan] companion-activity 未送达: {}", emitted.error());
    }
}

ReplanAfterChat replan_after_chat_starter(character::RoundServices services,
                                          std::shared_ptr<storage::Store> store,
                                          std::shared_ptr<character::CompanionStates> companions,
                                          PersonaLookup persona_of) {
    return [services = std::move(services), store = std::move(store), companions = std::move(companions),
            persona_of = std::move(persona_of)](std::string persona_id, std::string event) {
        auto persona = persona_of(persona_id);
        if (!persona) {
            spdlog::warn("[replan] 找不到角色 {}，日程未变", util::clip_text(persona_id, 24));
            return;
        }
        const std::int64_t now = util::now_secs();
        ReplanRequest request{std::move(*persona), std::move(event), util::local_date_string(now),
                              character::current_local_hour()};
        services.runtime.post([services, store, companions, request = std::move(request)] {
            replan_after_chat(services, *store, *companions, request);
        });
    };
}

}  // namespace orvane::reply
