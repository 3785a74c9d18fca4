#include "reply/promise_round.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "character/block_state.h"
#include "character/companion.h"
#include "character/persona_catalogue.h"
#include "gateway/gateway.h"
#include "platform/companion_say.h"
#include "reply/model_loop.h"
#include "reply/note_round.h"
#include "reply/notes.h"
#include "reply/persona_context.h"
#include "reply/round_effects.h"
#include "reply/tool_round_text.h"
#include "storage/store.h"
#include "storage/store_goals.h"
#include "storage/store_messages.h"
#include "storage/store_promises.h"
#include "util/clock.h"
#include "util/local_dates.h"
#include "util/reply_text.h"
#include "util/textutil.h"
#include "util/utf8.h"

namespace orvane::reply {

namespace {

constexpr std::size_t kBlockedNoteMaxChars = 2000;
constexpr std::string_view kNestedPromiseContext = "兑现上一个承诺时新答应的";

std::string_view origin_phrase(std::string_view source_channel) {
    if (source_channel == "note") {
        return "TA 塞给你的纸条里";
    }
    if (source_channel == "moment") {
        return "朋友圈评论里";
    }
    return "微信聊天里";
}

std::optional<GoalReminder> read_goal(storage::Store& store, const storage::Promise& promise,
                                      std::int64_t now) {
    if (promise.goal_id < 1) {
        return std::nullopt;
    }
    auto goal = store.goals().get_goal(promise.goal_id);
    if (!goal || !*goal) {
        return std::nullopt;
    }
    GoalReminder reminder{**goal, std::nullopt, std::nullopt};
    if (reminder.goal.checkin_min >= 0) {
        if (auto today = util::local_date(now)) {
            if (auto streak = store.goals().goal_streak(reminder.goal.id, *today)) {
                reminder.streak = *streak;
            }
        }
    }
    if (reminder.goal.target_at) {
        reminder.days_left = std::max<std::int64_t>(*reminder.goal.target_at - now, 0) / 86400;
    }
    return reminder;
}

std::int64_t clock_secs() {
    return std::max<std::int64_t>(util::now_secs(), 0);
}

// The plain message sent in place of a first answer that never came.
std::optional<std::int64_t> open_session(storage::Store& store, const storage::Promise& promise) {
    auto opened = store.messages().current_session_id(promise.persona_id);
    if (!opened) {
        spdlog::warn("[promise] #{} 会话打不开: {}", promise.id, opened.error().message);
        return std::nullopt;
    }
    return *opened;
}

PromiseRoundEnd send_fallback(const PromiseRoundServices& services, const storage::Promise& promise,
                              std::optional<std::int64_t> session) {
    std::string text;
    if (promise.goal_id > 0) {
        text = std::string(util::trim_white_space(promise.fallback_text));
        if (text.empty()) {
            spdlog::warn("[promise] #{} goal 派生承诺无断网兜底句，跳过直发（text 为记账文体不可裸发）",
                         promise.id);
            return PromiseRoundEnd::Failed;
        }
    } else {
        text = promise.text;
    }
    if (!session) {
        return PromiseRoundEnd::Failed;
    }
    storage::Store& store = *services.store;
    auto id =
        store.messages().insert_message(*session, "assistant", text, "", "wechat", "text", "", clock_secs());
    util::warn_if_failed(id, "[promise] 兜底消息没存上");
    platform::CompanionSay say{
        .kind = platform::CompanionSayKind::Message, .text = text, .persona_id = promise.persona_id};
    if (id) {
        say.msg_id = *id;
    }
    say.msg_kind = "text";
    (void)platform::emit_companion_say(services.app.events,
                                       say);  // the chat window reads the store when it opens
    util::warn_if_failed(store.promises().fire_promise(promise.id), "[promise] 标记兑现失败");
    return PromiseRoundEnd::FallbackSent;
}

void deliver_note(const PromiseRoundServices& services, const storage::Promise& promise,
                  const character::Persona& speaker, std::optional<std::int64_t> session,
                  const std::string& text) {
    const std::string cut(util::utf8_prefix(text, kBlockedNoteMaxChars));
    std::string extra;
    if (auto shown = show_sticky_note(services.app.shell, speaker.name, cut)) {
        extra = std::move(shown->extra);
    }
    if (!session) {
        return;  // shown on the desktop, but nowhere to keep it
    }
    auto id = services.store->messages().insert_message(*session, "assistant", cut, "", "note", "note", extra,
                                                        clock_secs());
    util::warn_if_failed(id, "[promise] 纸条没存上");
    nlohmann::ordered_json payload;
    payload["persona_id"] = promise.persona_id;
    payload["text"] = cut;
    payload["msg_id"] = id ? *id : 0;
    payload["kind"] = "note";
    (void)services.app.events.emit("companion-note-init", payload);
}

}  // namespace

std::string promise_goal_block(const GoalReminder& reminder) {
    const std::string streak = reminder.streak ? fmt::format("已连续打卡 {} 天", *reminder.streak)
                                               : std::string("这不是每日打卡类目标");
    const std::string days =
        reminder.days_left ? fmt::format("，距离节点还有 {} 天", *reminder.days_left) : std::string();
    return fmt::format(
        "\n\n【这是共同目标《{}》的到点提醒，不是交付型承诺】\n"
        "你不需要调拍照/红包这类工具——要做的只是自然开口陪 TA：\n"
        "- 打卡提醒：汇报你自己的进度、问一句 TA 今天做了没，语气是同伴不是监工；\n"
        "- 开工提醒：招呼 TA 一起开始；收尾提醒：劝 TA 休息、道个晚安。\n"
        "TA 回了进度、或你今天完成了自己的部分，就调 goal_checkin 记上（who=user/character/both）。\n"
        "你们说好的玩法：{}（{}{}）。",
        reminder.goal.title, reminder.goal.note, streak, days);
}

std::string promise_instruction(const storage::Promise& promise, std::string_view goal_block, bool blocked) {
    const std::string_view context = util::trim_white_space(promise.source_context);
    const std::string context_line =
        context.empty() ? std::string() : fmt::format("\n当时的上下文：\n{}", context);
    const std::string_view blocked_notice =
        blocked ? "\n\n【你现在把 TA 拉黑了】你发不出微信，只能用 write_note 写纸条交付；" : "";
    return fmt::format(
        "你之前{}答应了 TA 一件事，并约定了时间，现在到点该兑现了。\n"
        "\n"
        "【你当时答应的事】\n"
        "{}\n"
        "{}{}\n"
        "\n"
        "# 怎么兑现\n"
        "这是一个「先做后说」的回合：\n"
        "1. 第一轮：只调用工具把事真正做掉，**正文留空**，不要在这一轮说任何话——\n"
        "   - 答应发自拍/照片/作品/窗外 → take_photo；\n"
        "   - 答应发朋友圈/晒东西 → post_moment；\n"
        "   - 答应发红包/请客 → send_redpacket；\n"
        "   - 用声音说更合适 → send_voice；\n"
        "   - 答应换头像 → change_avatar；\n"
        "   - 想说的话写纸条 → write_note（拉黑态也可用）；\n"
        "   - 需要回忆当时聊了什么 → search_memory / browse_moments；\n"
        "   - 只想记录此刻动作/感受 → do_action / feel_event。\n"
        "2. 系统会把每个工具的真实结果回传给你（「照片已拍好并发给 TA 了」「红包已发出」\n"
        "   「生图失败」等）。\n"
        "3. 第二轮：看到结果之后，再用一两句自然的微信消息把**结果**交代给 TA——\n"
        "   - 成功：用完成时（「拍好啦，给你」「红包发啦，收一下」）；\n"
        "   - 失败：照实说（「图没出来，我再试一下」），别假装做了；\n"
        "   - 如果这事已经被后来的聊天推翻/做过了（TA 说过不用了），就别硬做，自然接住现状；\n"
        "   - 没有要补充的话（该说的在调工具那轮都说过了）→ 调 end_turn 直接收工，别硬找话说。\n"
        "\n"
        "# 约束\n"
        "- 别假装做了没做的事：必须先调工具，工具结果回来后才能说「好了/给你」。\n"
        "- 别用「我正在」「一会儿」「马上」这类未完成时——这一回合就是到点兑现。\n"
        "- 最终回复只输出会发出去的正文，别写括号内心戏、别用 markdown。\n"
        "- 拉黑态下你发不出微信：微信产出类工具（take_photo/send_redpacket/send_voice/\n"
        "  send_sticker/quote）不可用；要交付就写成纸条（write_note）。{}",
        origin_phrase(promise.source_channel), util::trim_white_space(promise.text), context_line, goal_block,
        blocked_notice);
}

PromiseRoundEnd run_promise_fulfilment(const PromiseRoundServices& services,
                                       const storage::Promise& promise) {
    storage::Store& store = *services.store;
    const tools::ToolApp& app = services.app;
    const gateway::LlmOverrides overrides = gateway::llm_overrides();
    const bool blocked = character::load_block_state(store, promise.persona_id).blocked;

    character::Persona active =
        services.active_persona ? services.active_persona() : character::default_persona();
    const bool is_active = active.id == promise.persona_id;
    // A persona that is neither active nor built in has no record of her own
    // to speak with: the active one speaks, as before.
    character::Persona speaker = round_persona(services.active_persona, promise.persona_id).value_or(active);

    const std::int64_t now = clock_secs();
    character::Presence presence;
    {
        std::lock_guard lock(app.companions.mutex);
        presence = character::presence_snapshot(app.companions.state_for(promise.persona_id));
    }
    std::string goal_block;
    if (auto goal = read_goal(store, promise, now)) {
        goal_block = promise_goal_block(*goal);
    }
    const std::string instruction = promise_instruction(promise, goal_block, blocked);

    auto shared_speaker = std::make_shared<const character::Persona>(speaker);
    ReplyContext context = build_reply_context(shared_speaker,
                                               NowActivity{.text = presence.activity,
                                                           .screen = presence.activity_clip_desc,
                                                           .hour = presence.hour,
                                                           .is_fact = presence.activity_is_fact},
                                               services.store, overrides, now, false, false, std::string());
    context.facts.extra_volatile = fmt::format("\n\n# 到点兑现承诺\n{}", instruction);
    context.facts.no_user_round = true;

    // For the tool rounds; the delivery opens it again, since a session can
    // roll over during the model loop and a failed open now says nothing of later.
    const std::optional<std::int64_t> session = open_session(store, promise);

    ModelLoopInput input{.tools = tools::ToolContext{.app = app}};
    input.tools.store = services.store;
    input.tools.persona = speaker;
    input.tools.now_activity = presence;
    input.tools.session_id = session.value_or(0);
    input.tools.blocked = blocked;
    input.tools.max_rounds = kMaxModelRequests;
    input.persona_id = promise.persona_id;
    input.facts = std::move(context.facts);
    input.logs = LoopLogLines{.failure_head = fmt::format("[promise] #{} LLM 失败", promise.id),
                              .mutter_only_tag = fmt::format("[promise] #{}", promise.id),
                              .end_turn_tag = "[promise]"};
    input.sleep = services.sleep;
    input.registry = services.registry;
    input.queries = services.queries;
    ModelLoopResult loop = run_model_loop(std::move(input));

    if (loop.first_failure) {
        return blocked ? PromiseRoundEnd::Failed
                       : send_fallback(services, promise, open_session(store, promise));
    }
    if (loop.later_failure) {
        // What the tools did and what was said ahead stays; the promise is
        // kept, so that a later pass does not do it all again.
        util::warn_if_failed(store.promises().fire_promise(promise.id), "[promise] 标记兑现失败");
        return PromiseRoundEnd::Failed;
    }
    if (loop.final_text.empty() && loop.action_count == 0 && loop.tool_rounds == 0 &&
        loop.said_text.empty()) {
        util::warn_if_failed(store.promises().cancel_promise(promise.id), "[promise] 取消承诺失败");
        spdlog::info("[promise] #{} 模型未产出任何内容/动作，标记 cancelled", promise.id);
        return PromiseRoundEnd::Cancelled;
    }
    spdlog::info("[promise] #{} 到点兑现（source={}, blocked={}）len={} | tools len={}", promise.id,
                 promise.source_channel, blocked, util::utf8_char_count(loop.final_text),
                 util::utf8_char_count(loop.last_tool_calls));
    if (!loop.final_text.empty()) {
        const std::optional<std::int64_t> delivery = open_session(store, promise);
        if (!blocked) {
            if (delivery) {
                const std::vector<std::string> bubbles = util::split_bubbles(loop.final_text);
                (void)send_chat_bubbles(SayTarget{app, store, promise.persona_id, speaker.name, *delivery},
                                        bubbles, std::nullopt, services.sleep);
            }
        } else {
            deliver_note(services, promise, speaker, delivery, loop.final_text);
        }
    }

    const std::optional<tools::StagedTimer> timer = std::exchange(loop.effects.timer, std::nullopt);
    apply_round_effects(ReplyRound::Promise, RoundTarget{app, store, promise.persona_id, is_active},
                        loop.effects);
    if (timer) {
        auto id = store.promises().add_promise(promise.persona_id, timer->trigger_at, timer->text, "wechat",
                                               kNestedPromiseContext, timer->repeat);
        if (id) {
            spdlog::info("[promise] 嵌套承诺已记录 #{}（{}）len={}", *id,
                         util::format_month_day_time(timer->trigger_at), util::utf8_char_count(timer->text));
        } else {
            spdlog::warn("[promise] 嵌套承诺落库失败: {}", id.error().message);
        }
    }
    util::warn_if_failed(store.promises().fire_promise(promise.id), "[promise] 标记兑现失败");
    return PromiseRoundEnd::Delivered;
}

}  // namespace orvane::reply
