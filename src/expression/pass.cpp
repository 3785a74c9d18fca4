#include "expression/pass.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "character/mind/drive.h"
#include "character/mind/thoughts.h"
#include "expression/ledger.h"
#include "expression/note_review.h"
#include "expression/request.h"
#include "expression/situation.h"
#include "life/schedule.h"
#include "memory/transcript.h"
#include "reply/notes.h"
#include "reply/persona_context.h"
#include "reply/read_schedule.h"
#include "reply/text_cleanup.h"
#include "storage/store.h"
#include "storage/store_expression.h"
#include "storage/store_messages.h"
#include "storage/store_meta.h"
#include "storage/store_user_events.h"
#include "util/clock.h"
#include "util/local_dates.h"
#include "util/redact.h"
#include "util/textutil.h"
#include "util/utf8.h"

namespace orvane::expression {

namespace {

using Kind = ExpressionEventKind;

constexpr std::int64_t kThreeDays = 259200;
constexpr std::int64_t kReviewIdleSecs = 3600;

// Owns the running flag for one pass and gives it back on every way out.
class RunningGuard {
public:
    explicit RunningGuard(std::atomic<bool>& running) : running_(running) {}
    ~RunningGuard() { running_.store(false, std::memory_order_release); }
    RunningGuard(const RunningGuard&) = delete;
    RunningGuard& operator=(const RunningGuard&) = delete;

private:
    std::atomic<bool>& running_;
};

std::string joined(const std::vector<std::string>& texts, std::string_view separator) {
    std::string out;
    for (const std::string& text : texts) {
        if (!out.empty()) {
            out += separator;
        }
        out += text;
    }
    return out;
}

std::size_t chars(std::string_view text) {
    return util::utf8_char_count(text);
}

// The late-night review's material, or none when there is no review tonight.
std::optional<std::string> late_night_review(storage::Store& store, std::string_view persona_id,
                                             std::int64_t now, const std::optional<std::int64_t>& idle_secs) {
    auto tm = util::local_tm(now);
    if (!tm || !(tm->tm_hour >= 23 || tm->tm_hour < 4) || !idle_secs || *idle_secs < kReviewIdleSecs) {
        return std::nullopt;
    }
    const std::int64_t night = tm->tm_hour >= 23 ? now : now - 86400;
    const std::string key = fmt::format("note_review:{}:{}", util::local_date_string(night), persona_id);
    if (store.meta().get_meta(key)) {
        return std::nullopt;
    }
    if (reply::notes_this_week(store, persona_id) >= reply::kWeeklyNoteQuota) {
        return std::nullopt;
    }
    if (auto last = store.expression().last_note_at(persona_id); last && *last && now - **last < kThreeDays) {
        return std::nullopt;
    }
    auto first = store.messages().first_chat_message_at(persona_id);
    if (!first || !*first) {
        return std::nullopt;
    }
    const std::int64_t total = store.expression().count_user_wechat(persona_id).value_or(0);
    const std::int64_t known_secs = now - **first;
    const std::int64_t days_known = std::max<std::int64_t>(known_secs / 86400, 0);
    const std::string stamp = std::to_string(now);
    if (known_secs < kThreeDays && total < 10) {
        // A failed write only lets the check run again on a later pass tonight.
        (void)store.meta().set_meta(key, stamp);
        spdlog::info("[note_review] 软门槛未过（认识第 {} 天、TA 累计 {} 条）——今晚不触发纸条", days_known,
                     total);
        return std::nullopt;
    }
    const std::int64_t recent = store.messages().count_user_wechat_since(persona_id, now - kThreeDays);
    (void)store.meta().set_meta(key, stamp);  // as above
    if (recent < 5) {
        spdlog::info("[note_review] 近 3 天 TA 只发了 {} 条——没得判，今晚跳过", recent);
        return std::nullopt;
    }
    std::string material = note_review_context(store, persona_id, now, days_known, total);
    spdlog::info("[note_review] 深夜回顾触发：这一轮决定留不留一张纸条");
    return material;
}

bool in_sleep_window(const character::Persona& persona, std::uint32_t hour) {
    const std::uint32_t start = persona.sleep_window ? persona.sleep_window->start_hour : 23;
    const std::uint32_t end = persona.sleep_window ? persona.sleep_window->end_hour : 7;
    return start <= end ? (start <= hour && hour < end) : (hour >= start || hour < end);
}

// One pass's state that its steps share.
class Pass {
public:
    Pass(const PassServices& services, const character::Persona& persona, const PassTrigger& trigger)
        : services_(services),
          store_(*services.expression.store),
          persona_(persona),
          trigger_(trigger),
          speaker_{persona.id, persona.name} {}

    bool run();

private:
    void mark() { mark_deliberation(store_, persona_.id, ledger_); }
    util::Result<ExpressReply, std::string> ask(std::span<const ExpressChannel> channels,
                                                std::optional<Reprompt> reprompt, std::string force_speak,
                                                std::string_view purpose);
    std::vector<ExpressChannel> all_available() const { return available_channels(situation_); }
    void execute_and_record(const ExpressDecision& decision, ExpressionOutcome& outcome);
    void rejudge(const ExpressionOutcome& outcome);

    const PassServices& services_;
    storage::Store& store_;
    const character::Persona& persona_;
    const PassTrigger& trigger_;
    Speaker speaker_;
    std::int64_t now_ = 0;
    ExpressionLedger ledger_;
    ExpressSituation situation_;
    std::vector<std::string> thoughts_;
    std::string review_material_;
    Followup followup_;
    reply::PersonaContext context_;
    std::string scene_facts_;
    character::Presence presence_;
};

util::Result<ExpressReply, std::string> Pass::ask(std::span<const ExpressChannel> channels,
                                                  std::optional<Reprompt> reprompt, std::string force_speak,
                                                  std::string_view purpose) {
    ExpressRequest request;
    request.persona_id = context_.persona_id;
    request.scene = context_.scene.empty() ? "proactive" : context_.scene;
    request.scene_facts = scene_facts_;
    request.person_name = persona_.name;
    request.situation = situation_;
    request.thoughts = thoughts_;
    request.can_followup = followup_.allowed;
    request.time_anchor = context_.time_anchor;
    request.force_speak_channel = std::move(force_speak);
    request.review_material = review_material_;
    request.reprompt = std::move(reprompt);
    request.tools = express_tool_schema(channels);
    spdlog::info("{}", purpose);
    return request_expression(services_.expression.app.gateway, request);
}

void Pass::execute_and_record(const ExpressDecision& decision, ExpressionOutcome& outcome) {
    ExecutionInput input{decision, speaker_, presence_.mood,
                         DeliveryFlags{situation_.concern_is_health, situation_.dnd}};
    outcome = execute_expression(services_.expression, input);
    record_expression(store_, persona_.id, ledger_, decision.channel, decision.intent, util::now_secs());
}

void Pass::rejudge(const ExpressionOutcome& outcome) {
    const std::vector<ExpressChannel> channels = all_available();
    Reprompt reprompt{Reprompt::Kind::ExecError, outcome.errors, std::string(channel_name(outcome.channel)),
                      outcome.text};
    auto reply = ask(channels, std::move(reprompt), "", "[dispatch] 表达回灌重判(expr-retry) → /v1/express");
    if (!reply) {
        spdlog::warn("[expr] 回灌重判 LLM 失败：{}", reply.error());
        return;
    }
    ExpressDecision decision = parse_express_call(reply->tool_calls, reply->text, channels);
    if (decision.silent) {
        spdlog::info("[expr] 回灌重判：选择沉默 len={}", chars(decision.silence_reason));
        return;
    }
    if (decision.channel == outcome.channel && reply::clean_model_text(decision.text) == outcome.text) {
        spdlog::info("[expr] 回灌重判：决定不变，放弃失败的附件");
        return;
    }
    spdlog::info("[expr] 回灌重判：改走 {}（正文 len={}）", channel_name(decision.channel),
                 chars(decision.text));
    ExpressionOutcome again;
    execute_and_record(decision, again);
    if (!again.errors.empty()) {
        spdlog::warn("[expr] 回灌重判后仍失败：{}", joined(again.errors, "；"));
    }
}

bool Pass::run() {
    ExpressionHub& hub = *services_.hub;
    publish_event(hub, ExpressionEvent{events::AmbientTick{}});
    std::vector<AgedEvent> events = hub.bus.drain_for_pass(MonotonicClock::now());
    if (events.empty()) {
        return false;
    }
    now_ = util::now_secs();
    const std::string& pid = persona_.id;

    std::optional<std::string> review = late_night_review(store_, pid, now_, trigger_.idle_secs);
    if (review) {
        review_material_ = std::move(*review);
    }

    for (const AgedEvent& aged : events) {
        const double score = salience_score(aged.event);
        if (score < 0.3 || score > 0.7) {
            spdlog::info("[salience] kind={} score={:.2f}", event_kind_name(aged.event.kind()), score);
        }
    }
    if (!review && character::salience_routing_on(store_)) {
        std::erase_if(events, [](const AgedEvent& aged) { return !passes_salience(aged.event); });
        if (events.empty()) {
            return false;
        }
    }
    auto has_kind = [&events](Kind kind) {
        return std::any_of(events.begin(), events.end(),
                           [kind](const AgedEvent& e) { return e.event.kind() == kind; });
    };
    const bool forced = has_kind(Kind::ConcernSilence) || has_kind(Kind::Startup);
    const std::string today = util::local_date_string(now_);

    if (!review && !forced) {
        const std::uint32_t hour =
            util::local_tm(now_) ? static_cast<std::uint32_t>(util::local_tm(now_)->tm_hour) : 0;
        const bool window = in_sleep_window(persona_, hour);
        const std::uint32_t wake = persona_.sleep_window ? persona_.sleep_window->end_hour : 7;
        const bool by_plan = life::asleep_by_plan(store_, pid, today, hour, wake);
        if (window || by_plan) {
            spdlog::info("[expr] 睡眠闸门生效（就寝窗口={} 日程睡觉={}），本轮静默", window, by_plan);
            return false;
        }
        if (storage::plan_gate_active(store_, pid, today)) {
            const std::int64_t count = storage::bump_plan_gate_defers(store_, pid, today);
            spdlog::info("[expr] 日程闸门生效（今日日程未生成，门控第 {} 次），本轮静默", count);
            return false;
        }
    }

    ledger_ = load_expression_ledger(store_, pid);

    if (!forced) {
        followup_ = followup_window(store_, pid, now_);
        if (reply::has_multiple_user_messages(store_, pid, now_)) {
            return false;
        }
        if (!followup_.allowed) {
            if (chat_recently_active(store_, pid, now_)) {
                spdlog::info("[expr] 聊天刚落音（{} 分钟静默窗内），本轮保持沉默避免抢答", 60);
                return false;
            }
        } else {
            spdlog::info("[expr] 接读窗口开启（聊天落音 1~4h，今日额度未用完）");
        }
    }
    const auto since_deliberation = [this]() -> std::optional<std::int64_t> {
        if (!ledger_.last_deliberation) {
            return std::nullopt;
        }
        return now_ - *ledger_.last_deliberation;
    }();
    if (!review && !forced && since_deliberation && *since_deliberation < 20) {
        return false;
    }
    const bool real_event = std::any_of(events.begin(), events.end(),
                                        [](const AgedEvent& e) { return !is_sticky_kind(e.event.kind()); });
    if (!real_event && !review && !forced && since_deliberation && *since_deliberation < 3600) {
        return false;
    }

    presence_ = presence_for_persona(services_.expression.app.companions, pid);
    const ExpressionSnapshot snapshot =
        expression_snapshot(store_, pid, presence_, trigger_.away, trigger_.dnd, trigger_.user_present);
    const std::uint32_t ambient_today = ambient_count_today(store_, pid);
    const std::uint32_t notes_week = reply::notes_this_week(store_, pid);
    SituationFlags flags;
    flags.anchor_phase = current_anchor_phase(store_.user_events().active_scenario_anchors(pid), now_);
    auto setback = store_.user_events().active_setback(pid, now_);
    flags.setback_active = setback && setback->has_value();
    bool recreational = false;
    for (const AgedEvent& aged : events) {
        if (const auto* night = std::get_if<events::NightState>(&aged.event.payload)) {
            flags.working_late = night->working_late;
            recreational = recreational || night->recreational_late;
        }
    }
    const bool night_care = recreational && night_care_once(store_, pid, now_);

    situation_ = build_situation(events, snapshot, ledger_, now_, ambient_today, notes_week, flags);

    std::vector<ExpressChannel> offered;
    if (review) {
        offered = {ExpressChannel::Note};
    } else {
        for (ExpressChannel channel : all_available()) {
            if (channel != ExpressChannel::Note) {
                offered.push_back(channel);
            }
        }
        if (offered.empty()) {
            if (real_event || situation_.force_channel) {
                spdlog::warn("[expr] 有强事件但所有通道被红线封死（force={}），这一轮沉默",
                             situation_.force_channel ? channel_name(*situation_.force_channel) : "");
            }
            return false;
        }
        if (offered.size() == 1 && offered[0] == ExpressChannel::Ambient && !real_event) {
            return false;
        }
    }

    const std::optional<int> phase =
        flags.anchor_phase ? std::optional<int>(static_cast<int>(*flags.anchor_phase)) : std::nullopt;
    thoughts_ = character::generate_thoughts(store_, pid, now_, phase, flags.working_late, night_care);
    // A review brings its own material: its key is taken for tonight, so it is not dropped here.
    if (!real_event && thoughts_.empty() && !situation_.force_channel && !review) {
        spdlog::info("[expr] 无真实素材（念头清单为空且无强事件），本轮保持沉默");
        mark();
        return false;
    }

    auto persona_copy = std::make_shared<const character::Persona>(persona_);
    reply::PersonaContextInput context_input(persona_copy, services_.expression.store, now_);
    context_input.scene = character::ContextScene::Proactive;
    context_ = reply::build_persona_context(context_input);
    scene_facts_ = fmt::format("{}\n\n{}{}", context_.full_text, context_.situation_text,
                               memory::recent_chat_block(store_, pid, now_, followup_.allowed));

    auto reply = ask(offered, std::nullopt, "", "[dispatch] 表达解析(expr) → /v1/express");
    if (!reply) {
        spdlog::warn("[expr] LLM 调用失败：{}", reply.error());
        return false;
    }
    ExpressDecision decision = parse_express_call(reply->tool_calls, reply->text, offered);

    if (!decision.feedback.empty()) {
        spdlog::warn("[expr] 工具调用被拒绝，回灌重判 {}",
                     util::redact_for_log(joined(decision.feedback, "；")));
        const std::vector<ExpressChannel> channels = all_available();
        auto again = ask(channels, Reprompt{Reprompt::Kind::ParseError, decision.feedback, {}, {}}, "",
                         "[dispatch] 表达解析回灌(expr-parse-retry) → /v1/express");
        if (!again) {
            spdlog::warn("[expr] 解析回灌 LLM 失败：{}", again.error());
            mark();
            return false;
        }
        ExpressDecision retried = parse_express_call(again->tool_calls, again->text, channels);
        if (retried.silent && retried.feedback.empty()) {
            spdlog::info("[expr] 解析回灌：选择沉默 len={}", chars(retried.silence_reason));
            mark();
            return false;
        }
        if (!retried.feedback.empty()) {
            spdlog::warn("[expr] 解析回灌后仍有问题，放弃本次 {}", joined(retried.feedback, "；"));
            mark();
            return false;
        }
        spdlog::info("[expr] 解析回灌：改走 {}（正文 len={}）", channel_name(retried.channel),
                     chars(retried.text));
        decision = std::move(retried);
    }

    if (const auto forced_channel = situation_.force_channel; !forced_channel) {
        if (decision.silent) {
            spdlog::info("[expr] 选择沉默 len={}", chars(decision.silence_reason));
            mark();
            return false;
        }
    } else if (!decision.silent && !util::trim_white_space(decision.text).empty()) {
        decision.channel = *forced_channel;
    } else {
        spdlog::warn("[expr] 强制通道 {} 但模型选择沉默，再请一次 len={}", channel_name(*forced_channel),
                     chars(decision.silence_reason));
        const ExpressChannel only[] = {*forced_channel};
        auto again = ask(only, std::nullopt, std::string(channel_name(*forced_channel)),
                         "[dispatch] 表达解析·强制通道重请(expr) → /v1/express");
        const std::string_view text = again ? trim_straight_quotes(again->text) : std::string_view();
        if (text.empty()) {
            spdlog::warn("[expr] 强制通道两次都没拿到正文，跳过本次");
            return false;
        }
        decision = ExpressDecision{};
        decision.silent = false;
        decision.channel = *forced_channel;
        decision.text = std::string(text);
        decision.reason = "强制通道重取";
        decision.intent = ExpressIntent::Care;
        decision.mutter_style = false;
    }

    const std::string cleaned = reply::clean_model_text(decision.text);
    if (cleaned.empty()) {
        mark();
        return false;
    }
    if (decision.channel == ExpressChannel::Say || decision.channel == ExpressChannel::Message) {
        auto recent = store_.messages().assistant_texts_since(pid, now_ - 600);
        if (recent && is_near_duplicate(*recent, cleaned)) {
            spdlog::info("[expr] 与 10 分钟内已发消息高度雷同，本轮放弃（防连发）");
            mark();
            return false;
        }
    }
    spdlog::info("[expr] 决定走 {}（正文 len={}，原因 len={}）", channel_name(decision.channel),
                 chars(cleaned), chars(decision.reason));

    ExpressionOutcome outcome;
    execute_and_record(decision, outcome);
    if (followup_.allowed && decision.channel != ExpressChannel::Ambient) {
        record_followup(store_, pid, followup_.marker);
        spdlog::info("[expr] 接读已发出，今日接读额度记一次");
    }
    if (!outcome.errors.empty()) {
        rejudge(outcome);
    }
    return true;
}

}  // namespace

bool run_expression_pass(const PassServices& services, const character::Persona& persona,
                         const PassTrigger& trigger) {
    std::atomic<bool>& running = *services.hub->running;
    if (running.exchange(true, std::memory_order_acquire)) {
        spdlog::info("[expr] 上一轮表达仍在进行，本轮跳过");
        return false;
    }
    RunningGuard guard(running);
    return Pass(services, persona, trigger).run();
}

}  // namespace orvane::expression
