#include "expression/executor.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <cmath>
#include <future>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "character/block_state.h"
#include "character/emotion.h"
#include "character/notify_gate.h"
#include "gateway/photo_gen.h"
#include "gateway/tts.h"
#include "platform/companion_say.h"
#include "platform/notifier.h"
#include "reply/notes.h"
#include "reply/pacing.h"
#include "reply/text_cleanup.h"
#include "storage/image_files.h"
#include "storage/jobs/producers.h"
#include "storage/store.h"
#include "storage/store_messages.h"
#include "tools/media_tools.h"
#include "util/async_runtime.h"
#include "util/clock.h"
#include "util/redact.h"
#include "util/reply_text.h"
#include "util/textutil.h"
#include "util/utf8.h"

namespace orvane::expression {

namespace {

using nlohmann::json;

std::optional<std::string_view> voice_emotion(character::Mood mood) {
    using character::Mood;
    switch (mood) {
        case Mood::Happy:
            return "happy";
        case Mood::Lonely:
        case Mood::Sad:
            return "sad";
        case Mood::Angry:
            return "angry";
        default:
            return std::nullopt;
    }
}

std::string joined_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) {
        if (!out.empty()) {
            out += '\n';
        }
        out += line;
    }
    return out;
}

void emit_message(const ExpressionServices& services, const Speaker& speaker, std::string_view text,
                  std::optional<std::int64_t> id, std::string_view kind, std::optional<std::string> extra) {
    platform::CompanionSay say{.kind = platform::CompanionSayKind::Message,
                               .text = std::string(text),
                               .persona_id = speaker.id,
                               .msg_id = id,
                               .msg_kind = std::string(kind),
                               .extra = std::move(extra)};
    // A page that missed the event reads the stored row with the history.
    (void)platform::emit_companion_say(services.app.events, say);
}

// The notification of chat words by the flags: direct, none, or through the gate.
void notify_chat(const ExpressionServices& services, const Speaker& speaker, DeliveryFlags flags,
                 std::string_view body) {
    if (flags.notify_directly) {
        notify_words(services.app.notifier, *services.store, speaker, body);
    } else if (!flags.no_notification) {
        character::notify_gate(services.app.notifier, *services.store, speaker.id, speaker.name, body);
    }
}

// The bubbles of one proactive message, each step on a timer of the runtime.
struct BubbleChain : std::enable_shared_from_this<BubbleChain> {
    ExpressionServices services;
    Speaker speaker;
    DeliveryFlags flags;
    std::vector<std::string> bubbles;
    std::optional<std::int64_t> session;
    std::size_t next = 0;
    std::promise<void> done;
    std::mutex mutex;  // guards timer
    std::shared_ptr<util::AsyncRuntime::Timer> timer;

    BubbleChain(ExpressionServices s, Speaker who, DeliveryFlags f, std::vector<std::string> b)
        : services(std::move(s)), speaker(std::move(who)), flags(f), bubbles(std::move(b)) {}

    void step() {
        if (!session || next >= bubbles.size()) {
            finish();
            return;
        }
        const std::string& bubble = bubbles[next++];
        auto id = services.store->messages().insert_message(*session, "assistant", bubble, "", "wechat",
                                                            "text", "", util::now_secs());
        if (!id) {
            spdlog::warn("[expr] 主动微信落库失败: {}", id.error().display());
        }
        emit_message(services, speaker, bubble, id ? std::optional(*id) : std::nullopt, "text", std::nullopt);
        const auto pause = reply::bubble_pause(reply::kToolRoundPauseSpreadMs);
        util::AsyncRuntime* runtime = services.app.runtime;
        if (runtime == nullptr) {
            step();
            return;
        }
        std::lock_guard lock(mutex);
        timer = runtime->after(pause, [self = shared_from_this()] { self->step(); });
    }

    void finish() {
        if (session && !bubbles.empty()) {
            notify_chat(services, speaker, flags, joined_lines(bubbles));
        }
        done.set_value();
        std::lock_guard lock(mutex);
        timer.reset();  // the chain ends here: nothing holds it any more
    }
};

std::string say_extra(bool mutter_style) {
    return json{{"mutter", mutter_style}}.dump();
}

void deliver_line(const ExpressionServices& services, const ExpressDecision& decision, const Speaker& speaker,
                  const std::string& text) {
    auto session = services.store->messages().current_session_id(speaker.id);
    if (decision.channel == ExpressChannel::Say && session) {
        // The line is shown either way; the record only keeps it for the history.
        (void)services.store->messages().insert_assistant_inperson(*session, text);
    }
    platform::CompanionSay say{.kind = decision.channel == ExpressChannel::Say
                                           ? platform::CompanionSayKind::Say
                                           : platform::CompanionSayKind::Ambient,
                               .text = text,
                               .persona_id = speaker.id,
                               .extra = say_extra(decision.mutter_style)};
    (void)platform::emit_companion_say(services.app.events, say);
}

// The voice clip; a failure's text when it could not go out as one.
std::optional<std::string> deliver_voice(const ExpressionServices& services, const ExecutionInput& input,
                                         const std::string& text) {
    auto clip = gateway::synthesize_speech(services.app.gateway, text, input.speaker.id, "say",
                                           voice_emotion(input.mood));
    if (!clip) {
        return clip.error();
    }
    auto session = services.store->messages().current_session_id(input.speaker.id);
    if (!session) {
        return fmt::format("会话不可用：{}", session.error().display());
    }
    const std::string extra = json{{"dur", tools::voice_duration_json(clip->duration_seconds)}}.dump();
    auto id = services.store->messages().insert_message(*session, "assistant", text, "", "wechat", "voice",
                                                        extra, util::now_secs());
    if (!id) {
        return fmt::format("语音入库失败：{}", id.error().display());
    }
    tools::keep_voice_clip(services.app.data_dir, *id, clip->audio);
    emit_message(services, input.speaker, text, *id, "voice", extra);
    spdlog::info("[expr] 主动发语音：{}", util::redact_for_log(text));
    notify_chat(services, input.speaker, input.flags, "发来一条语音消息");
    return std::nullopt;
}

bool deliver_note(const ExpressionServices& services, const Speaker& speaker, const std::string& text,
                  ExpressionOutcome& outcome) {
    auto shown = reply::show_sticky_note(services.app.shell, speaker.name, text);
    if (!shown) {
        outcome.errors.push_back(fmt::format("写纸条失败：{}", shown.error()));
        return false;
    }
    std::optional<std::int64_t> id;
    if (auto session = services.store->messages().current_session_id(speaker.id)) {
        auto stored = services.store->messages().insert_assistant_note(*session, text, "note", shown->extra);
        if (stored) {
            id = *stored;
        }
    }
    nlohmann::ordered_json payload;
    payload["persona_id"] = speaker.id;
    payload["text"] = text;
    payload["msg_id"] = id.value_or(0);
    payload["kind"] = "note";
    (void)services.app.events.emit("companion-note-init", payload);  // no page open: nothing to tell
    outcome.note_file_name = shown->file_name;
    return true;
}

void queue_moment(const ExpressionServices& services, const Speaker& speaker, const ExpressMoment& moment) {
    spdlog::info("[expr] 顺手发朋友圈（{}）len={}", moment.visibility, util::utf8_char_count(moment.content));
    storage::jobs::MomentPostRequest request;
    request.persona_id = speaker.id;
    request.kind = "activity";
    request.content = moment.content;
    request.source_intent = "主动表达";
    request.visibility = moment.visibility;
    request.image_prompt = moment.image_prompt;
    request.image_use_ref = moment.image_use_ref;
    request.ref_asset_id = moment.ref_asset_id;
    request.image_home_ref = moment.image_home_ref;
    request.trigger_at = util::now_secs();
    storage::jobs::schedule_moment_post(*services.store, request);
}

void send_photo(const ExpressionServices& services, const ExpressPhoto& photo, const Speaker& speaker,
                std::int64_t session, ExpressionOutcome& outcome) {
    auto picture = gateway::generate_persona_photo(services.app.gateway, services.app.resource_dir,
                                                   speaker.id, photo.prompt, photo.use_ref, photo.home_ref);
    if (!picture) {
        outcome.errors.emplace_back("照片没生成好（生图失败），别声称发了");
        return;
    }
    auto file = storage::save_image_file(services.app.data_dir, *picture, "c");
    if (!file) {
        outcome.errors.emplace_back("图片保存失败");
        return;
    }
    auto id = services.store->messages().insert_wechat_image(session, "assistant", "", *file);
    if (!id) {
        outcome.errors.emplace_back("图片存库失败");
        return;
    }
    storage::save_image_asset(services.app.data_dir, *services.store, speaker.id, *file, "msg", *id, "");
    tools::emit_chat_image(services.app.events, speaker.id, *id, "");
    spdlog::info("[expr] 主动发照片：{}", *file);
}

void send_sticker(const ExpressionServices& services, const std::string& sticker_id, const Speaker& speaker,
                  std::int64_t session, ExpressionOutcome& outcome) {
    auto sticker = tools::find_sticker(sticker_id);
    if (!sticker) {
        outcome.errors.push_back(fmt::format("sticker_id「{}」不存在，表情没发出去", sticker_id));
        return;
    }
    const std::string extra = json{
        {"desc", sticker->desc},
        {"file", sticker->file},
        {"id", sticker->id},
        {"mood", sticker->mood}}.dump();
    auto id = services.store->messages().insert_wechat_message(session, "assistant", sticker->desc, "sticker",
                                                               extra);
    if (!id) {
        outcome.errors.push_back(fmt::format("表情入库失败：{}", id.error().display()));
        return;
    }
    emit_message(services, speaker, sticker->desc, *id, "sticker", extra);
    spdlog::info("[expr] 主动发表情：{}", sticker_id);
}

void send_redpacket(const ExpressionServices& services, const ExpressRedPacket& packet,
                    const Speaker& speaker, std::int64_t session, ExpressionOutcome& outcome) {
    const std::string extra = json{
        {"amount", fmt::format("{:.2f}", packet.amount)},
        {"blessing", packet.blessing},
        {"opened", false},
        {"title", packet.title}}.dump();
    auto id = services.store->messages().insert_wechat_message(session, "assistant", packet.title,
                                                               "redpacket", extra);
    if (!id) {
        outcome.errors.push_back(fmt::format("红包入库失败：{}", id.error().display()));
        return;
    }
    emit_message(services, speaker, packet.title, *id, "redpacket", extra);
    spdlog::info("[expr] 主动发红包 len={}", util::utf8_char_count(packet.title));
}

}  // namespace

void notify_words(platform::Notifier* notifier, storage::Store& store, const Speaker& speaker,
                  std::string_view body) {
    if (character::load_block_state(store, speaker.id).blocked) {
        return;
    }
    if (character::load_emotion_state(store, speaker.id).willingness < 30.0f) {
        return;
    }
    if (notifier != nullptr) {
        // Its outcome changes nothing: the words are stored and shown in the app.
        (void)notifier->notify(speaker.name, body);
    }
}

bool wait_for_chain(const std::shared_future<void>& done, util::AsyncRuntime* runtime) {
    while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        if (runtime != nullptr && runtime->context().stopped()) {
            spdlog::info("[expr] 程序退出，主动微信余下的气泡不再发出");
            return false;
        }
    }
    return true;
}

std::shared_future<void> send_proactive_wechat(const ExpressionServices& services, const Speaker& speaker,
                                               std::string_view text, DeliveryFlags flags) {
    std::vector<std::string> bubbles = util::split_bubbles(text);
    spdlog::info("[expr] 主动微信拆分为 {} 条: {}", bubbles.size(), util::redact_for_log(text));
    auto chain = std::make_shared<BubbleChain>(services, speaker, flags, std::move(bubbles));
    if (auto session = services.store->messages().current_session_id(speaker.id)) {
        chain->session = *session;
    } else {
        spdlog::warn("[expr] 主动微信没有会话: {}", session.error().display());
    }
    std::shared_future<void> done = chain->done.get_future().share();
    chain->step();
    return done;
}

void send_expression_attachments(const ExpressionServices& services, const ExpressDecision& decision,
                                 const Speaker& speaker, ExpressionOutcome& outcome) {
    auto session = services.store->messages().current_session_id(speaker.id);
    if (decision.change_avatar) {
        auto made = gateway::generate_persona_avatar(services.app.gateway, services.app.data_dir,
                                                     services.app.resource_dir, *services.store, speaker.id,
                                                     *decision.change_avatar);
        if (made) {
            tools::emit_avatar_changed(services.app.events, speaker.id, *made);
            spdlog::info("[expr] 主动换头像：{}", *made);
        } else {
            spdlog::warn("[expr] 主动换头像失败: {}", made.error());
            outcome.errors.push_back(fmt::format("换头像失败：{}", util::clip_text(made.error(), 60)));
        }
    }
    const bool has_attachment = decision.with_photo || decision.sticker_id || decision.send_redpacket;
    if (decision.channel != ExpressChannel::Message || !outcome.delivered) {
        if (has_attachment) {
            outcome.errors.emplace_back("照片/表情/红包只能随微信（message）发出，这次没带出去");
        }
        return;
    }
    if (!has_attachment) {
        return;
    }
    if (!session) {
        outcome.errors.emplace_back("会话不可用，附件没发出去");
        return;
    }
    if (decision.with_photo) {
        send_photo(services, *decision.with_photo, speaker, *session, outcome);
    }
    if (decision.sticker_id) {
        send_sticker(services, *decision.sticker_id, speaker, *session, outcome);
    }
    if (decision.send_redpacket) {
        send_redpacket(services, *decision.send_redpacket, speaker, *session, outcome);
    }
}

ExpressionOutcome execute_expression(const ExpressionServices& services, const ExecutionInput& input) {
    const ExpressDecision& decision = input.decision;
    ExpressionOutcome outcome;
    outcome.channel = decision.channel;
    outcome.text = reply::clean_model_text(decision.text);
    if (outcome.text.empty()) {
        outcome.errors.emplace_back("没有正文");
        return outcome;
    }
    switch (decision.channel) {
        case ExpressChannel::Ambient:
        case ExpressChannel::Say:
            deliver_line(services, decision, input.speaker, outcome.text);
            outcome.delivered = true;
            break;
        case ExpressChannel::Message:
            if (decision.want_voice) {
                if (auto failed = deliver_voice(services, input, outcome.text)) {
                    spdlog::warn("[expr] 主动语音失败，回落文字: {}", *failed);
                    (void)wait_for_chain(
                        send_proactive_wechat(services, input.speaker, outcome.text, input.flags),
                        services.app.runtime);
                }
            } else {
                (void)wait_for_chain(
                    send_proactive_wechat(services, input.speaker, outcome.text, input.flags),
                    services.app.runtime);
            }
            outcome.delivered = true;
            break;
        case ExpressChannel::Note:
            outcome.delivered = deliver_note(services, input.speaker, outcome.text, outcome);
            break;
    }
    if (decision.post_moment && outcome.delivered) {
        queue_moment(services, input.speaker, *decision.post_moment);
    }
    send_expression_attachments(services, decision, input.speaker, outcome);
    return outcome;
}

}  // namespace orvane::expression
