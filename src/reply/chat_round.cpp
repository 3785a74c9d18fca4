#include "reply/chat_round.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "character/block_state.h"
#include "character/persona_catalogue.h"
#include "memory/transcript.h"
#include "platform/companion_say.h"
#include "reply/chat_round_material.h"
#include "reply/model_loop.h"
#include "reply/persona_context.h"
#include "reply/promise_origin.h"
#include "reply/read_schedule.h"
#include "reply/reply_delay.h"
#include "reply/round_effects.h"
#include "reply/round_fallback.h"
#include "storage/jobs/producers.h"
#include "storage/jobs/recovery.h"
#include "storage/store.h"
#include "storage/store_events.h"
#include "storage/store_messages.h"
#include "storage/store_meta.h"
#include "storage/store_promises.h"
#include "util/clock.h"
#include "util/random.h"
#include "util/reply_text.h"
#include "util/textutil.h"
#include "util/utf8.h"

namespace orvane::reply {

namespace {

using nlohmann::json;

constexpr std::int64_t kYieldMinSecs = 20;
constexpr std::int64_t kYieldSpreadSecs = 40;
constexpr std::size_t kNameClip = 12;
constexpr std::size_t kEventClip = 60;

void emit(platform::EventSink& events, std::string_view name, const json& payload) {
    // nlohmann's object keeps its keys sorted, the order the pages get.
    if (auto sent = events.emit(name, nlohmann::ordered_json(payload)); !sent) {
        spdlog::debug("[read] {} 未送达: {}", name, sent.error());
    }
}

// Once she has picked up the phone the page shows her reading; "end" puts
// it down on every way out of the round.
class PhoneInHand {
public:
    PhoneInHand(platform::EventSink& events, std::string persona_id)
        : events_(events), persona_id_(std::move(persona_id)) {
        emit(events_, "companion-message", json{{"phase", "begin"}, {"persona_id", persona_id_}});
    }
    ~PhoneInHand() {
        emit(events_, "companion-message", json{{"phase", "end"}, {"persona_id", persona_id_}});
    }
    PhoneInHand(const PhoneInHand&) = delete;
    PhoneInHand& operator=(const PhoneInHand&) = delete;

private:
    platform::EventSink& events_;
    std::string persona_id_;
};

ChatRoundOutcome ended(ChatRoundEnd end, std::string failure = {}) {
    return ChatRoundOutcome{.end = end, .bubbles = {}, .failure = std::move(failure)};
}

ChatRoundOutcome yield_to_other_reader(storage::Store& store, std::string_view persona_id) {
    const auto r =
        kYieldMinSecs +
        static_cast<std::int64_t>(std::floor(util::random_unit() * static_cast<double>(kYieldSpreadSecs)));
    const std::int64_t now = util::now_secs();
    storage::jobs::schedule_read_job(store, persona_id, now > 0 ? now + r : r);
    spdlog::info("[read] 读手机互斥：另一路正在处理（心跳/微信），让位 {}（{}s 后补读）", persona_id, r);
    return ended(ChatRoundEnd::ReadLockYield, std::string(kReadLockYield));
}

std::vector<storage::StoredMessage> load_session(storage::Store& store, std::int64_t session_id) {
    auto messages = store.messages().session_messages(session_id);
    return messages ? std::move(*messages) : std::vector<storage::StoredMessage>{};
}

// Everything the round carries from one step to the next.
struct Round {
    const ChatRoundServices& services;
    storage::Store& store;
    std::string persona_id;
    std::shared_ptr<const character::Persona> persona;
    std::string who;  // her name clipped for the logs
    bool active = false;
    bool blocked = false;
    std::int64_t session_id = 0;
    std::int64_t prev = 0;
    std::int64_t up_to = 0;
    std::vector<storage::StoredMessage> batch;
    int grade = 0;
};

// The batch without the messages recalled while she waited; false when
// nothing is left.
bool drop_recalled(Round& round) {
    const std::size_t before = round.batch.size();
    std::erase_if(round.batch, [&](const storage::StoredMessage& message) {
        return !round.store.messages().get_message(message.id);
    });
    if (round.batch.empty()) {
        util::warn_if_failed(round.store.meta().delete_meta(pending_reply_key(round.persona_id)),
                             "[read] pending_reply 清除");
        spdlog::info("[read] {} 本批未读已全部撤回，本轮不回复", round.who);
        return false;
    }
    if (round.batch.size() < before) {
        spdlog::info("[read] {} 等待期间 {} 条未读被撤回，出队重算", round.who, before - round.batch.size());
    }
    return true;
}

void store_promise(Round& round, const tools::StagedTimer& timer) {
    const std::string origin =
        promise_origin_context(round.store, round.services.app.companions, round.persona_id, round.batch,
                               timer.trigger_at, "wechat");
    auto added = round.store.promises().add_promise(round.persona_id, timer.trigger_at, timer.text, "wechat",
                                                    origin, timer.repeat);
    if (added) {
        spdlog::info("[promise] 已记录承诺 #{}（{}）len={}", *added, timer.trigger_at,
                     util::utf8_char_count(timer.text));
    } else {
        spdlog::warn("[promise] 落库失败: {}", added.error().message);
    }
}

struct StoredBubble {
    std::string text;
    std::optional<std::int64_t> id;
};

// Nothing of the reply reaches the pages unless all of it is stored, with the
// read position past the batch and the reply marker gone in the same
// transaction; a reply that cannot be stored (a full disk) leaves the batch
// unread for the job's retry.
util::Result<std::vector<std::string>, std::string> deliver(Round& round, const ModelLoopResult& loop,
                                                            std::int64_t reply_time) {
    const ChatRoundServices& services = round.services;
    tools::RoundEffects effects = loop.effects;
    std::optional<std::string> quote_extra;
    if (effects.quote) {
        quote_extra = json{{"quote", json{{"content", *effects.quote}, {"msg_id", nullptr}}}}.dump();
    }

    const std::vector<std::string> bubbles = util::split_bubbles(loop.final_text);
    const std::string read_key = chat_read_key(round.persona_id);
    const std::string marker_key = pending_reply_key(round.persona_id);
    auto ids =
        round.store.messages().store_reply_bubbles({.session_id = round.session_id,
                                                    .texts = bubbles,
                                                    .kind = round.blocked ? "notereply" : "text",
                                                    .first_extra = quote_extra ? *quote_extra : std::string(),
                                                    .created_at = reply_time,
                                                    .read_key = read_key,
                                                    .read_up_to = round.up_to,
                                                    .marker_key = marker_key});
    if (!ids) {
        spdlog::warn("[read] 回复气泡落库失败，本批留作未读重试: {}", ids.error().message);
        return std::unexpected(fmt::format("回复气泡落库失败: {}", ids.error().message));
    }
    std::vector<StoredBubble> stored;
    for (std::size_t i = 0; i < bubbles.size(); ++i) {
        stored.push_back(StoredBubble{bubbles[i], (*ids)[i]});
    }

    for (const StoredBubble& bubble : stored) {
        if (round.blocked) {
            emit(services.app.events, "companion-note-reply",
                 json{{"persona_id", round.persona_id}, {"text", bubble.text}, {"msg_id", *bubble.id}});
        } else {
            // A page that missed it reads the stored row with the history.
            (void)platform::emit_companion_say(
                services.app.events, platform::CompanionSay{.kind = platform::CompanionSayKind::Message,
                                                            .text = bubble.text,
                                                            .persona_id = round.persona_id,
                                                            .msg_id = bubble.id,
                                                            .msg_kind = std::string("text"),
                                                            .extra = quote_extra});
        }
        pause_for(services.sleep, bubble_pause(kReplyPauseSpreadMs));
    }
    // Said in person, every bubble is heard, stored or not.
    if (round.blocked && round.active && !bubbles.empty()) {
        std::string joined;
        for (const std::string& bubble : bubbles) {
            joined += joined.empty() ? bubble : "\n" + bubble;
        }
        (void)platform::emit_companion_say(
            services.app.events,
            platform::CompanionSay{
                .kind = platform::CompanionSayKind::Say, .text = joined, .persona_id = round.persona_id});
    }
    if (!stored.empty()) {
        util::warn_if_failed(round.store.events().add_event(round.persona_id, "chat_reply",
                                                            util::clip_text(loop.final_text, kEventClip),
                                                            stored.front().id, 0),
                             "[read] chat_reply 事件");
    }

    if (round.active && loop.mutter_text) {
        (void)platform::emit_companion_say(
            services.app.events, platform::CompanionSay{.kind = platform::CompanionSayKind::Ambient,
                                                        .text = *loop.mutter_text,
                                                        .persona_id = round.persona_id,
                                                        .extra = std::string(R"({"mutter_style":true})")});
        emit(services.app.events, "companion-behavior",
             json{{"behavior", "glance"}, {"persona_id", round.persona_id}});
    }
    const std::optional<tools::StagedTimer> timer = std::exchange(effects.timer, std::nullopt);
    apply_round_effects(ReplyRound::Chat,
                        RoundTarget{services.app, round.store, round.persona_id, round.active}, effects);
    if (timer) {
        store_promise(round, *timer);
    }

    return bubbles;
}

// A batch whose reply never landed is read again. A failed store puts the
// read mark back itself, but a full disk may refuse that too, and the job's
// retry would then find nothing unread.
util::Result<void, std::string> restore_unanswered_batch(const Round& round) {
    storage::Store& store = round.store;
    auto marker = store.meta().get_meta(pending_reply_key(round.persona_id));
    const std::optional<std::int64_t> prev =
        marker ? storage::jobs::reply_marker_prev(*marker) : std::nullopt;
    if (!prev || chat_read_watermark(store, round.persona_id) <= *prev) {
        return {};
    }
    if (auto restored = store.meta().set_meta(chat_read_key(round.persona_id), std::to_string(*prev));
        !restored) {
        spdlog::warn("[read] {} 上一批回复没落地，已读水位回滚失败: {}", round.who,
                     restored.error().display());
        return std::unexpected(fmt::format("已读水位回滚失败: {}", restored.error().display()));
    }
    spdlog::info("[read] {} 上一批回复没落地，水位回滚至 {}", round.who, *prev);
    return {};
}

ChatRoundOutcome answer(Round& round) {
    const ChatRoundServices& services = round.services;
    storage::Store& store = round.store;
    const std::int64_t now = util::now_secs();

    std::int64_t reply_time = 0;
    for (const storage::StoredMessage& message : round.batch) {
        reply_time = std::max(reply_time, message.created_at);
    }
    reply_time += 1;

    std::optional<LowInfoKind> kind;
    if (round.grade != 2) {
        kind = interjection_kind(&round.batch.back());
    }
    if (kind) {
        spdlog::info("[low-info] 低信息输入 {}，启用极简模式", low_info_kind_name(*kind));
    }

    const std::vector<storage::StoredMessage> session = load_session(store, round.session_id);
    const std::int64_t since_reply = secs_since_last_reply(session, now);
    const std::string scene = scene_line(now, since_reply, kind);
    const character::Presence presence =
        round_presence(services.app.companions, store, round.persona_id, now);

    const std::vector<storage::StoredMessage> window =
        memory::reply_chat_window(store, round.persona_id, now, round.batch);
    std::vector<std::int64_t> unread_ids;
    for (const storage::StoredMessage& message : round.batch) {
        unread_ids.push_back(message.id);
    }
    std::vector<json> history =
        build_history(HistoryInput{services.app, store, round.persona_id, unread_ids, round.active}, window);

    const bool redpacket_recent =
        std::any_of(session.begin(), session.end(),
                    [](const storage::StoredMessage& m) { return m.kind == "redpacket"; });
    ReplyContext context = build_reply_context(round.persona, now_activity_of(presence), services.store,
                                               gateway::llm_overrides(), now, /*just_picked_up=*/true,
                                               redpacket_recent, std::string());
    // The round fills the flag; the context builder leaves it to the rounds.
    context.facts.just_replied = since_reply < 120;
    spdlog::info("[read] 网关上下文采集完成 | sys_len={} | 历史 {} 轮 | 本批未读 {} 条",
                 util::utf8_char_count(context.context.full_text), history.size(), unread_ids.size());
    history.push_back(json{{"role", "user"}, {"content", scene}});

    tools::ToolContext tools{.message_time = reply_time, .app = services.app};
    tools.store = services.store;
    tools.persona = *round.persona;
    tools.now_activity = presence;
    tools.messages = session;
    tools.session_id = round.session_id;
    tools.blocked = round.blocked;
    ModelLoopResult loop = run_model_loop(ModelLoopInput{.tools = std::move(tools),
                                                         .persona_id = round.persona_id,
                                                         .facts = std::move(context.facts),
                                                         .messages = std::move(history),
                                                         .message = scene,
                                                         .batch = true,
                                                         .logs = {},
                                                         .sleep = services.sleep,
                                                         .registry = services.registry,
                                                         .queries = services.queries});

    const std::string watermark_key = chat_read_key(round.persona_id);
    if (loop.first_failure) {
        if (loop.first_failure->quota_exhausted) {
            set_meta_i64(store, watermark_key, round.prev);
            gateway::quota_notice(services.app.gateway);
            return ended(ChatRoundEnd::QuotaSpent);
        }
        if (loop.first_failure->unreachable) {
            // A canned reply would answer her messages without her: they
            // wait for the gateway instead.
            set_meta_i64(store, watermark_key, round.prev);
            return ended(ChatRoundEnd::GatewayUnreachable, loop.first_failure->log_text);
        }
        std::optional<InterjectionKind> fallback_kind;
        if (kind) {
            fallback_kind = static_cast<InterjectionKind>(*kind);
        }
        auto fallback = round0_fallback(store, round.session_id, watermark_key, round.up_to, fallback_kind,
                                        loop.first_failure->log_text, reply_time);
        if (!fallback) {
            set_meta_i64(store, watermark_key, round.prev);
            return ended(ChatRoundEnd::GatewayFailed, std::move(fallback.error()));
        }
        // Answered: nothing for the next start to read again.
        util::warn_if_failed(store.meta().delete_meta(pending_reply_key(round.persona_id)),
                             "[read] pending_reply 清除");
        return ended(ChatRoundEnd::FallbackReplied);
    }
    if (loop.produced_nothing()) {
        spdlog::warn("[read] 最终轮没有内容也没有工具动作 len={}", util::utf8_char_count(loop.last_text));
        set_meta_i64(store, watermark_key, round.prev);
        return ended(ChatRoundEnd::NothingProduced);
    }
    spdlog::info("[read] 最终回复 len={}", util::utf8_char_count(loop.final_text));
    auto delivered = deliver(round, loop, reply_time);
    if (!delivered) {
        set_meta_i64(store, watermark_key, round.prev);
        return ended(ChatRoundEnd::NotStored, std::move(delivered.error()));
    }
    return ChatRoundOutcome{.end = ChatRoundEnd::Delivered, .bubbles = std::move(*delivered), .failure = {}};
}

}  // namespace

std::string_view chat_round_end_name(ChatRoundEnd end) {
    switch (end) {
        case ChatRoundEnd::Delivered:
            return "delivered";
        case ChatRoundEnd::NothingUnread:
            return "nothing_unread";
        case ChatRoundEnd::Unresolved:
            return "unresolved";
        case ChatRoundEnd::NothingProduced:
            return "nothing_produced";
        case ChatRoundEnd::QuotaSpent:
            return "quota_spent";
        case ChatRoundEnd::FallbackReplied:
            return "fallback_replied";
        case ChatRoundEnd::GatewayUnreachable:
            return "gateway_unreachable";
        case ChatRoundEnd::GatewayFailed:
            return "gateway_failed";
        case ChatRoundEnd::ReadLockYield:
            return "read_lock_yield";
        case ChatRoundEnd::NotStored:
            return "not_stored";
    }
    return "delivered";
}

ChatRoundOutcome run_chat_reply(const ChatRoundServices& services, std::string_view persona_id) {
    storage::Store& store = *services.store;
    std::unique_lock reading(services.reading_lock, std::try_to_lock);
    if (!reading.owns_lock()) {
        return yield_to_other_reader(store, persona_id);
    }

    Round round{.services = services, .store = store, .persona_id = std::string(persona_id)};
    character::Persona active =
        services.active_persona ? services.active_persona() : character::default_persona();
    if (active.id == persona_id) {
        round.active = true;
        round.persona = std::make_shared<const character::Persona>(std::move(active));
    } else if (auto builtin = character::builtin_persona(persona_id)) {
        round.persona = std::make_shared<const character::Persona>(std::move(*builtin));
    } else {
        spdlog::warn("[read] {} 不是已知人设，未读不回", util::clip_text(persona_id, 24));
        return ended(ChatRoundEnd::Unresolved);
    }
    round.who = util::clip_text(round.persona->name, kNameClip);
    if (auto restored = restore_unanswered_batch(round); !restored) {
        return ended(ChatRoundEnd::NotStored, std::move(restored.error()));
    }

    const std::int64_t watermark = chat_read_watermark(store, persona_id);
    auto session = store.messages().current_session_id(persona_id);
    if (!session) {
        spdlog::warn("[read] {} 会话打不开，本轮不读: {}", round.who, session.error().message);
        return ended(ChatRoundEnd::Unresolved);
    }
    round.session_id = *session;
    const std::vector<storage::StoredMessage> messages = load_session(store, round.session_id);
    round.batch = select_unread_batch(messages, watermark);
    round.blocked = character::is_blocked(store, persona_id);

    if (round.batch.empty()) {
        if (!messages.empty()) {
            std::int64_t highest = std::numeric_limits<std::int64_t>::min();
            for (const storage::StoredMessage& message : messages) {
                highest = std::max(highest, message.id);
            }
            set_meta_i64(store, chat_read_key(persona_id), highest);
        }
        return ended(ChatRoundEnd::NothingUnread);
    }

    spdlog::info("[read] {} 读手机：{} 条未读（id {}..{}）", round.who, round.batch.size(),
                 round.batch.front().id, round.batch.back().id);
    const PhoneInHand phone(services.app.events, round.persona_id);

    round.up_to = round.batch.back().id;
    round.prev = chat_read_watermark(store, persona_id);
    set_meta_i64(store, chat_read_key(persona_id), round.up_to);
    auto max_id = store.messages().max_message_id(round.session_id);
    const PendingReply marker{.sid = round.session_id,
                              .up_to = round.up_to,
                              .prev = round.prev,
                              .max_id = max_id ? *max_id : round.up_to,
                              .ts = util::now_secs()};
    util::warn_if_failed(store.meta().set_meta(pending_reply_key(persona_id), pending_reply_json(marker)),
                         "[read] pending_reply 写入");

    std::vector<std::string> contents;
    for (const storage::StoredMessage& message : round.batch) {
        contents.push_back(message.content);
    }
    const BatchWait wait = batch_reply_wait(services.app.companions, store, persona_id, contents);
    round.grade = wait.grade;
    if (wait.wait_secs > 0) {
        pause_for(services.sleep, std::chrono::seconds(wait.wait_secs));
    }
    if (!drop_recalled(round)) {
        return ended(ChatRoundEnd::NothingUnread);
    }
    return answer(round);
}

}  // namespace orvane::reply
