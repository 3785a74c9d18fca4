#include "reply/note_round.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "character/block_state.h"
#include "character/companion.h"
#include "character/persona_catalogue.h"
#include "memory/transcript.h"
#include "platform/companion_say.h"
#include "reply/model_turn.h"
#include "reply/notes.h"
#include "reply/persona_context.h"
#include "reply/promise_origin.h"
#include "reply/round_effects.h"
#include "reply/text_cleanup.h"
#include "reply/tool_calls.h"
#include "storage/store.h"
#include "storage/store_messages.h"
#include "storage/store_meta.h"
#include "storage/store_promises.h"
#include "tools/mood_tools.h"
#include "tools/registry.h"
#include "util/clock.h"
#include "util/local_dates.h"
#include "util/textutil.h"
#include "util/utf8.h"

namespace orvane::reply {

namespace {

using nlohmann::json;

// The calls of an answer this round acts on through their own executors;
// set_soul_mood is applied by the round's effects, every other call is ignored.
constexpr std::array<std::string_view, 6> kNoteSideEffectTools = {
    "unblock_user", "feel_event", "do_action", "set_timer", "finish_outing", "finish_activity",
};

std::optional<character::SoulMoodUpdate> soul_mood_call(std::string_view tool_calls_text) {
    json calls = json::parse(tool_calls_text, nullptr, false);
    if (!calls.is_array()) {
        return std::nullopt;
    }
    std::optional<character::SoulMoodUpdate> found;
    for (const json& call : calls) {
        if (!call.is_object() || !call.contains("function") || !call["function"].is_object()) {
            continue;
        }
        const json& function = call["function"];
        if (function.value("name", json()).is_string() && function["name"] == "set_soul_mood") {
            // A gateway may send the arguments as an object, null or a number; such a call is dropped.
            const json arguments_text = function.value("arguments", json());
            if (!arguments_text.is_string()) {
                continue;
            }
            json arguments = json::parse(arguments_text.get<std::string>(), nullptr, false);
            if (auto update = tools::parse_soul_mood_args(arguments)) {
                found = std::move(*update);  // the last well-formed call, as for the other tools
            }
        }
    }
    return found;
}

void emit_note_reply(const tools::ToolApp& app, std::string_view persona_id, const std::string& text,
                     std::int64_t msg_id, std::string_view kind) {
    nlohmann::ordered_json payload;
    payload["persona_id"] = persona_id;
    payload["text"] = text;
    payload["msg_id"] = msg_id;
    payload["kind"] = kind;
    (void)app.events.emit("companion-note-reply", payload);  // no page open: the notes view reads the store
}

void store_timer(const NoteRoundServices& services, std::string_view persona_id,
                 const std::vector<storage::StoredMessage>& notes, const tools::StagedTimer& timer) {
    storage::Store& store = *services.store;
    const std::string origin =
        promise_origin_context(store, services.app.companions, persona_id, notes, timer.trigger_at, "note");
    auto id =
        store.promises().add_promise(persona_id, timer.trigger_at, timer.text, "note", origin, timer.repeat);
    if (id) {
        spdlog::info("[promise] 已记录承诺 #{}（{}，source=note）len={}", *id,
                     util::format_month_day_time(timer.trigger_at), util::utf8_char_count(timer.text));
    } else {
        spdlog::warn("[promise] 落库失败: {}", id.error().message);
    }
}

}  // namespace

std::optional<character::Persona> round_persona(const std::function<character::Persona()>& active_persona,
                                                std::string_view persona_id) {
    character::Persona active = active_persona ? active_persona() : character::default_persona();
    if (active.id == persona_id) {
        return active;
    }
    return character::builtin_persona(persona_id);
}

std::string note_block(const std::vector<storage::StoredMessage>& notes) {
    std::vector<std::string> entries;
    for (const auto& note : notes) {
        entries.push_back(
            fmt::format("TA 塞给你{}：\n{}", note_label(note), memory::truncate_note_text(note.content)));
    }
    return fmt::format("{}", fmt::join(entries, "\n\n"));
}

NoteAnswerTools read_note_answer_tools(std::string_view tool_calls_text) {
    NoteAnswerTools found;
    json calls = json::parse(tool_calls_text, nullptr, false);
    if (!calls.is_array()) {
        return found;
    }
    for (const json& call : calls) {
        if (!call.is_object() || !call.contains("function") || !call["function"].is_object()) {
            continue;
        }
        const json& function = call["function"];
        const json name = function.value("name", json());
        if (!name.is_string() || (name != "say_in_person" && name != "reply_with_note")) {
            continue;
        }
        const json arguments_text = function.value("arguments", json());
        if (!arguments_text.is_string()) {
            continue;
        }
        json arguments = json::parse(arguments_text.get<std::string>(), nullptr, false);
        if (!arguments.is_object() || !arguments.contains("text") || !arguments["text"].is_string()) {
            continue;
        }
        std::string text(util::trim_white_space(arguments["text"].get<std::string>()));
        if (text.empty()) {
            continue;
        }
        (name == "say_in_person" ? found.say_in_person : found.reply_with_note) = std::move(text);
    }
    return found;
}

NoteRoundOutcome reply_to_note(const NoteRoundServices& services, std::string_view persona_id) {
    storage::Store& store = *services.store;
    const tools::ToolApp& app = services.app;
    auto persona = round_persona(services.active_persona, persona_id);
    if (!persona) {
        return {};
    }
    const gateway::LlmOverrides overrides = gateway::llm_overrides();
    const std::int64_t watermark = note_read_watermark(store, persona_id);
    auto session = store.messages().current_session_id(persona_id);
    if (!session) {
        return {};
    }
    auto read = store.messages().session_messages(*session);
    std::vector<storage::StoredMessage> messages =
        read ? std::move(*read) : std::vector<storage::StoredMessage>{};
    const std::vector<storage::StoredMessage> notes = unread_user_notes(messages, watermark);
    if (notes.empty()) {
        return {};
    }
    const std::string short_name = util::clip_text(persona->name, 12);
    spdlog::info("[note] {} 看到 {} 张纸条（id {}..{}）", short_name, notes.size(), notes.front().id,
                 notes.back().id);
    const std::string block = note_block(notes);

    character::Presence presence;
    {
        std::lock_guard lock(app.companions.mutex);
        presence = character::presence_snapshot(app.companions.state_for(std::string(persona_id)));
    }
    const std::int64_t now = util::now_secs();
    auto shared_persona = std::make_shared<const character::Persona>(*persona);
    ReplyContext context = build_reply_context(shared_persona,
                                               NowActivity{.text = presence.activity,
                                                           .screen = presence.activity_clip_desc,
                                                           .hour = presence.hour,
                                                           .is_fact = presence.activity_is_fact},
                                               services.store, overrides, std::max<std::int64_t>(now, 0),
                                               false, false, std::string());

    spdlog::info("[dispatch] 纸条回复 · {}（note → /v1/chat）", persona->name);
    const std::vector<json> history;
    auto answer = request_chat_turn(app.gateway, ChatTurnRequest{.persona_id = persona_id,
                                                                 .facts = context.facts,
                                                                 .history = history,
                                                                 .note_block = block,
                                                                 .note_scene = true});
    if (!answer) {
        spdlog::warn("[note] 网关失败（纸条未回）：{}", answer.error().text);
        return {NoteRoundEnd::GatewayFailed, fmt::format("纸条网关失败：{}", answer.error().text)};
    }
    spdlog::info("[note] 纸条回应 len={} | tool_calls len={}", util::utf8_char_count(answer->text),
                 util::utf8_char_count(answer->tool_calls));
    const NoteAnswerTools answer_tools = read_note_answer_tools(answer->tool_calls);

    // The side effects, in the round's order: the block lifted first (so an
    // answer in person in the same breath is possible), then the feeling, the
    // deeper mood, body language, the outing and activity, then the timer.
    tools::ActionCalls all_calls = parse_tool_calls(answer->tool_calls);
    tools::ActionCalls calls;
    for (std::string_view name : kNoteSideEffectTools) {
        if (auto found = all_calls.find(std::string(name)); found != all_calls.end()) {
            calls.emplace(found->first, std::move(found->second));
        }
    }
    if (calls.contains("unblock_user")) {
        spdlog::info("[block] {} 原谅了 TA，解除拉黑（看完纸条）", short_name);
    }
    tools::ToolContext tool_context{.app = app};
    tool_context.store = services.store;
    tool_context.persona = *persona;
    tool_context.now_activity = presence;
    tool_context.messages = messages;
    tool_context.session_id = *session;
    tool_context.blocked = character::is_blocked(store, persona_id);
    tools::RoundEffects effects;
    (void)tools::run_action_tools(std::move(calls), tool_context, effects);  // record-only, nothing to answer
    const std::optional<tools::StagedTimer> timer = std::exchange(effects.timer, std::nullopt);
    apply_round_effects(ReplyRound::Note, RoundTarget{app, store, std::string(persona_id), true}, effects,
                        soul_mood_call(answer->tool_calls));
    if (timer) {
        store_timer(services, persona_id, notes, *timer);
    }

    const std::string cleaned = clean_model_text(answer->text);
    const bool blocked = character::is_blocked(store, persona_id);
    std::string chosen;
    bool in_person = false;
    if (answer_tools.say_in_person && !blocked) {
        chosen = *answer_tools.say_in_person;
        in_person = true;
    } else if (answer_tools.reply_with_note) {
        chosen = *answer_tools.reply_with_note;
    } else {
        chosen = cleaned;
    }
    if (util::trim_white_space(chosen).empty()) {
        spdlog::warn("[note] 纸条回应为空（tool_calls len={}），不回",
                     util::utf8_char_count(answer->tool_calls));
        return {NoteRoundEnd::NothingAnswered, {}};
    }

    const std::int64_t stored_at = std::max<std::int64_t>(util::now_secs(), 0);
    if (in_person) {
        auto id =
            store.messages().insert_message(*session, "assistant", chosen, "", "note", "say", "", stored_at);
        util::warn_if_failed(id, "[note] 当面的话没存上");
        emit_note_reply(app, persona_id, chosen, id ? *id : 0, "say");
        (void)platform::emit_companion_say(
            app.events,
            {.kind = platform::CompanionSayKind::Say, .text = chosen, .persona_id = std::string(persona_id)});
        spdlog::info("[note] 当面说 len={}", util::utf8_char_count(chosen));
    } else {
        std::string extra;
        if (auto shown = show_sticky_note(app.shell, persona->name, chosen)) {
            spdlog::info("[note] 回条已写入真实便签 {}", shown->file_name);
            extra = std::move(shown->extra);
        } else {
            spdlog::warn("[note] 回条写入真实便签失败：{}", shown.error());
        }
        auto id = store.messages().insert_message(*session, "assistant", chosen, "", "note", "notereply",
                                                  extra, stored_at);
        util::warn_if_failed(id, "[note] 回条没存上");
        emit_note_reply(app, persona_id, chosen, id ? *id : 0, "notereply");
        spdlog::info("[note] 回条 len={}", util::utf8_char_count(chosen));
    }

    // Past the notes answered only: one that came in during the request is
    // read next time. Never backwards, should another reader have moved it.
    const std::int64_t answered = notes.back().id;
    if (answered > note_read_watermark(store, persona_id)) {
        util::warn_if_failed(store.meta().set_meta(note_watermark_key(persona_id), std::to_string(answered)),
                             "[note] 纸条已读水位没存上");
    }
    return {NoteRoundEnd::Delivered, {}};
}

util::Result<void, std::string> run_note_read_job(const NoteRoundServices& services,
                                                  std::string_view persona_id) {
    NoteRoundOutcome outcome = reply_to_note(services, persona_id);
    if (outcome.job_failed()) {
        return std::unexpected(std::move(outcome.failure));
    }
    return {};
}

}  // namespace orvane::reply
