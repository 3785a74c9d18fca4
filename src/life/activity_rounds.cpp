// The three model rounds of an activity run through the gateway.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "character/body.h"
#include "gateway/gateway.h"
#include "life/activity_run.h"
#include "reply/context_records.h"
#include "storage/store.h"
#include "util/clock.h"
#include "util/local_dates.h"
#include "util/random.h"
#include "util/textutil.h"
#include "util/utf8.h"

namespace orvane::life {

namespace {

using nlohmann::json;

bool is_routine_text(std::string_view text) {
    return contains_any_word(
        text, {"吃饭",   "早饭", "午饭", "晚饭", "睡觉", "睡个", "午睡",     "午休", "洗漱", "洗澡", "通勤",
               "出门买", "买菜", "做饭", "打扫", "拖地", "收拾", "整理房间", "喝水", "散步", "发呆", "休息"});
}

bool is_passive_pastime(std::string_view text) {
    return contains_any_word(text, {"电影", "看剧", "追剧", "电视剧", "综艺",   "刷手机", "手机",
                                    "上网", "听歌", "音乐", "打游戏", "玩游戏", "游戏",   "躺着",
                                    "沙发", "发呆", "打盹", "小憩",   "短视频", "视频",   "看片"});
}

bool is_outdoor_errand(std::string_view text) {
    return contains_any_word(text, {"散步", "遛弯", "走走", "逛", "出门", "买菜", "买东西", "取快递",
                                    "拿快递", "快递", "取件", "取外卖", "倒垃圾", "扔垃圾", "遛狗"});
}

std::string text_field(const std::optional<json>& answer, std::string_view key) {
    if (answer && answer->is_object()) {
        if (auto found = answer->find(std::string(key)); found != answer->end() && found->is_string()) {
            return std::string(util::trim_white_space(found->get<std::string>()));
        }
    }
    return {};
}

bool bool_field(const std::optional<json>& answer, std::string_view key) {
    if (answer && answer->is_object()) {
        if (auto found = answer->find(std::string(key)); found != answer->end() && found->is_boolean()) {
            return found->get<bool>();
        }
    }
    return false;
}

// The answer's text; empty (with the warning) when the request failed.
std::string ask(const ActivityServices& services, std::string_view kind, const character::Persona& persona,
                std::string_view intent, const std::optional<std::string>& previous, std::int64_t at) {
    json body = json::object();
    body["kind"] = kind;
    body["persona_id"] = persona.id;
    body["scene"] = "decision";
    body["prefix"] = activity_prompt_prefix(services, persona, at);
    body["intent"] = intent;
    if (previous) {
        body["prev"] = *previous;
    }
    auto answer = gateway::gateway_post(services.rounds->gateway, "/v1/misc", std::move(body));
    if (!answer) {
        spdlog::warn("[activity] {} 网关失败: {}", kind, gateway::gateway_error_text(answer.error()));
        return {};
    }
    return character::model_answer_text(*answer);
}

std::string last_start_or_mid(const ActivityRun& run) {
    for (auto it = run.checkpoints.rbegin(); it != run.checkpoints.rend(); ++it) {
        if (it->phase == "start" || it->phase == "mid") {
            return it->detail;
        }
    }
    return {};
}

void publish(const ActivityServices& services, std::string text, ActivityOutcome outcome) {
    if (services.expression) {
        // The two enums share their order.
        expression::publish_event(*services.expression,
                                  {expression::events::WorkProgress{
                                      std::move(text), static_cast<expression::WorkProgressKind>(outcome)}});
    }
}

}  // namespace

std::string eating_out_text(std::int64_t started_at) {
    auto tm = util::local_tm(started_at);
    const int hour = tm ? tm->tm_hour : 12;
    if (hour >= 6 && hour <= 9) {
        return "在外面吃了早饭";
    }
    if (hour >= 10 && hour <= 14) {
        return "在外面吃了午饭";
    }
    if (hour >= 15 && hour <= 20) {
        return "在外面吃了晚饭";
    }
    return "在外面吃了点东西";
}

std::optional<json> extract_json_object(std::string_view text) {
    const std::string_view trimmed = util::trim_white_space(text);
    json whole = json::parse(trimmed, nullptr, false);
    if (!whole.is_discarded()) {
        return whole;
    }
    const auto open = trimmed.find('{');
    const auto close = trimmed.rfind('}');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
        return std::nullopt;
    }
    json inner = json::parse(trimmed.substr(open, close - open + 1), nullptr, false);
    if (inner.is_discarded()) {
        return std::nullopt;
    }
    return inner;
}

RoundAnswer parse_round_answer(std::string_view text) {
    const auto answer = extract_json_object(text);
    RoundAnswer parsed;
    parsed.detail = text_field(answer, "detail");
    parsed.noteworthy = bool_field(answer, "noteworthy");
    std::string word = text_field(answer, "outcome");
    std::transform(word.begin(), word.end(), word.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    if (word == "blocker" || word == "stuck") {
        parsed.outcome = ActivityOutcome::Blocker;
    } else if (word == "progress" || word == "doing") {
        parsed.outcome = ActivityOutcome::Progress;
    } else if (word == "done" || word == "accomplished") {
        parsed.outcome = ActivityOutcome::Done;
    } else if (word == "small_win" || word == "smallwin" || word == "win") {
        parsed.outcome = ActivityOutcome::SmallWin;
    } else if (word == "fumble" || word == "failed") {
        parsed.outcome = ActivityOutcome::Fumble;
    }
    return parsed;
}

std::string activity_prompt_prefix(const ActivityServices& services, const character::Persona& persona,
                                   std::int64_t now) {
    auto prompt = character::round_prompt(*services.rounds, *services.store, *services.companions, persona,
                                          character::ContextScene::Decision, now);
    return prompt ? prompt->context.joined() + prompt->context.time_anchor : std::string();
}

void run_activity_start(const ActivityServices& services, const character::Persona& persona, std::string day,
                        std::string slot_text, bool out, std::int64_t started_at) {
    const auto answer =
        extract_json_object(ask(services, "activity_start", persona, slot_text, std::nullopt, started_at));
    const bool routine = bool_field(answer, "routine") || is_routine_text(slot_text);
    bool eager = bool_field(answer, "eager");
    if (eager && is_passive_pastime(slot_text)) {
        spdlog::info("[activity] LLM 判 eager 但属被动消遣，忽略好心情 len={}",
                     util::utf8_char_count(slot_text));
        eager = false;
    }
    if (bool_field(answer, "ate") && out) {
        const std::string eaten =
            character::eat_meal(*services.store, persona, eating_out_text(started_at), meal_cost_cents());
        spdlog::info("[activity] 外出就餐结算（LLM 判 ate）len={}", util::utf8_char_count(eaten));
    }
    std::string detail = text_field(answer, "detail");
    if (detail.empty()) {
        detail = fmt::format("开始{}", slot_text);
    }
    update_activity_runs(*services.store, persona.id, day, [&](std::vector<ActivityRun>& runs) {
        auto run = std::find_if(runs.begin(), runs.end(),
                                [&](const ActivityRun& r) { return r.started_at == started_at; });
        if (run == runs.end()) {
            return false;
        }
        run->is_routine = routine;
        run->pending_start_detail = detail;
        run->pending_eager = eager;
        if (run->start_committed) {
            // The step committed the start while this answer was on its way:
            // its words go into that entry now.
            late_start_answered(*services.store, persona.id, *run);
        } else if (routine) {
            run->start_committed = true;
            run->checkpoints.push_back(Checkpoint{"start", started_at, detail, std::nullopt});
        }
        if (routine) {
            spdlog::info("[activity] 例行活动，跳过叙事 len={}", util::utf8_char_count(slot_text));
        }
        return true;
    });
}

void run_activity_mid(const ActivityServices& services, const character::Persona& persona, std::string day,
                      std::int64_t started_at, std::string intent_text, std::string previous,
                      std::int64_t at) {
    const RoundAnswer answer =
        parse_round_answer(ask(services, "activity_mid", persona, intent_text, previous, at));
    const std::string detail = answer.detail.empty() ? fmt::format("继续{}", intent_text) : answer.detail;
    bool found = false;
    update_activity_runs(*services.store, persona.id, day, [&](std::vector<ActivityRun>& runs) {
        auto run = std::find_if(runs.begin(), runs.end(),
                                [&](const ActivityRun& r) { return r.started_at == started_at; });
        if (run == runs.end()) {
            return false;
        }
        found = true;
        run->did_mid = true;
        run->checkpoints.push_back(
            Checkpoint{"mid", at, detail,
                       answer.outcome ? std::optional<std::string>(activity_outcome_word(*answer.outcome))
                                      : std::nullopt});
        return true;
    });
    if (found && answer.outcome) {
        settle_activity_mood(*services.store, persona.id, *answer.outcome, detail);
        publish(services, detail, *answer.outcome);
    }
}

void run_activity_end(const ActivityServices& services, const character::Persona& persona, std::string day,
                      ActivityRun run) {
    const std::int64_t t = util::now_secs();
    storage::Store& store = *services.store;
    auto same = [&](const ActivityRun& r) { return r.started_at == run.started_at; };
    if (run.is_routine) {
        if (!is_outdoor_errand(run.intent_text)) {
            update_activity_runs(store, persona.id, day, [&](std::vector<ActivityRun>& runs) {
                auto found = std::find_if(runs.begin(), runs.end(), same);
                if (found == runs.end()) {
                    return false;
                }
                found->ended_at = t;
                return true;
            });
            return;
        }
        const RoundAnswer answer = parse_round_answer(
            ask(services, "activity_end", persona, run.intent_text, last_start_or_mid(run), t));
        const std::string detail =
            answer.detail.empty() ? fmt::format("结束{}", run.intent_text) : answer.detail;
        update_activity_runs(store, persona.id, day, [&](std::vector<ActivityRun>& runs) {
            auto found = std::find_if(runs.begin(), runs.end(), same);
            if (found == runs.end()) {
                return false;
            }
            found->ended_at = t;
            found->final_detail = detail;
            found->noteworthy = answer.noteworthy;
            found->checkpoints.push_back(Checkpoint{"end", t, detail, std::nullopt});
            return true;
        });
        if (answer.noteworthy) {
            spdlog::info("[activity] 例行外出（len={}）遇到值得说的事，投给表达引擎",
                         util::utf8_char_count(run.intent_text));
            publish(services, detail, ActivityOutcome::SmallWin);
        }
        return;
    }
    if (!run.start_committed) {
        spdlog::info("[activity] 活动（len={}）开始未提交即结束，丢弃 run",
                     util::utf8_char_count(run.intent_text));
        update_activity_runs(store, persona.id, day, [&](std::vector<ActivityRun>& runs) {
            std::erase_if(runs, same);
            return true;
        });
        return;
    }
    const RoundAnswer answer = parse_round_answer(
        ask(services, "activity_end", persona, run.intent_text, last_start_or_mid(run), t));
    const ActivityOutcome outcome = answer.outcome.value_or(ActivityOutcome::Done);
    const std::string detail = answer.detail.empty() ? fmt::format("结束{}", run.intent_text) : answer.detail;
    update_activity_runs(store, persona.id, day, [&](std::vector<ActivityRun>& runs) {
        auto found = std::find_if(runs.begin(), runs.end(), same);
        // The stored run may carry what other rounds added since the copy was taken.
        ActivityRun ended = found == runs.end() ? run : *found;
        ended.ended_at = t;
        ended.final_outcome = std::string(activity_outcome_word(outcome));
        ended.noteworthy = answer.noteworthy;
        ended.final_detail = detail;
        ended.checkpoints.push_back(
            Checkpoint{"end", t, detail, std::string(activity_outcome_word(outcome))});
        if (found == runs.end()) {
            runs.push_back(std::move(ended));
        } else {
            *found = std::move(ended);
        }
        return true;
    });
    settle_activity_mood(store, persona.id, outcome, detail);
    publish(services, detail, outcome);
}

}  // namespace orvane::life
