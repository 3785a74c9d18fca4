#include "reply/model_turn.h"

#include <atomic>
#include <utility>

#include <spdlog/spdlog.h>

#include "util/clock.h"
#include "util/redact.h"
#include "util/result.h"
#include "util/textutil.h"
#include "util/utf8.h"

namespace orvane::reply {

namespace {

// Written after each successful turn, read by the life loop's plan step.
std::atomic<std::int64_t> g_last_chat_answer_at{0};

nlohmann::json context_object(const ContextFacts& facts) {
    nlohmann::json context;
    context["user_profile_digest"] = facts.user_profile_digest;
    context["character_memories"] = facts.character_memories;
    context["faint_memories"] = facts.faint_memories;
    context["emotion_lines"] = facts.emotion_lines;
    context["now_activity"] = facts.now_activity;
    context["activity_is_fact"] = facts.activity_is_fact;
    context["hour"] = facts.hour ? nlohmann::json(*facts.hour) : nlohmann::json(nullptr);
    context["activity_screen"] = facts.activity_screen;
    context["plan_context"] = facts.plan_context;
    context["economy_injection"] = facts.economy_injection;
    context["body_block"] = facts.body_block;
    context["illness_block"] = facts.illness_block;
    context["user_recent_lines"] = facts.user_recent_lines;
    context["offchat_brief"] = facts.offchat_brief;
    context["unread_notes"] = facts.unread_notes;
    context["promises"] = facts.promises;
    context["far_promises"] = facts.far_promises;
    context["done_promises"] = facts.done_promises;
    context["goals"] = facts.goals;
    auto events = nlohmann::json::array();
    for (const UserEventLine& event : facts.user_events) {
        events.push_back({{"line", event.line}, {"asked", event.asked}});
    }
    context["user_events"] = std::move(events);
    context["trip_mode"] = facts.trip_mode;
    context["festival"] = facts.festival;
    context["avatar_changed"] = facts.avatar_changed;
    context["return_gap"] = facts.return_gap;
    context["pad_hint"] = facts.pad_hint;
    context["face_engine_ready"] = facts.face_engine_ready;
    context["has_economy"] = facts.has_economy;
    context["takes_commission"] = facts.takes_commission;
    context["photo_failed"] = facts.photo_failed;
    context["redpacket_recent"] = facts.redpacket_recent;
    context["perception"] = facts.perception;
    context["query"] = facts.query;
    context["just_replied"] = facts.just_replied;
    context["extra_volatile"] = facts.extra_volatile;
    context["no_user_round"] = facts.no_user_round;
    return context;
}

// The failure's own detail for the log: only transport failures and bodies
// that were not JSON have one.
std::string failure_detail(const gateway::GatewayError& error) {
    switch (error.kind) {
        case gateway::GatewayError::Kind::Transport:
            return error.detail;
        case gateway::GatewayError::Kind::BadResponse:
            // The body may hold the model's words.
            return util::redact_for_log(error.body);
        default:
            return {};
    }
}

}  // namespace

nlohmann::json chat_turn_body(const ChatTurnRequest& request, std::int64_t now) {
    nlohmann::json body;
    body["context"] = context_object(request.facts);
    body["scene"] = request.note_scene ? "note" : "chat";
    body["persona_id"] = gateway_persona_id(request.persona_id);
    body["message"] = request.batch ? std::string() : request.message;
    body["history"] = nlohmann::json::array();
    for (const nlohmann::json& message : request.history) {
        body["history"].push_back(message);
    }
    if (request.batch) {
        body["unread_ids"] = request.unread_ids;
    }
    body["batch"] = request.batch;
    body["note_block"] = request.note_block;
    if (request.quote) {
        const std::string_view quote = util::trim_white_space(*request.quote);
        if (!quote.empty()) {
            body["quote"] = std::string(quote);
        }
    }
    const std::string_view perception = util::trim_white_space(request.perception);
    if (!perception.empty()) {
        body["perception"] = std::string(perception);
    }
    body["context"]["now_ts"] = now;
    body["context"]["in_bootstrap"] = !util::trim_white_space(request.message).empty();
    return body;
}

ChatTurn read_chat_answer(const nlohmann::json& answer) {
    ChatTurn turn;
    if (!answer.is_object()) {
        return turn;
    }
    if (auto content = answer.find("content"); content != answer.end() && content->is_string()) {
        turn.text = std::string(util::trim_white_space(content->get_ref<const std::string&>()));
    }
    if (auto calls = answer.find("tool_calls"); calls != answer.end() && calls->is_array()) {
        turn.tool_calls = calls->dump();
    }
    return turn;
}

util::Result<ChatTurn, ChatTurnError> request_chat_turn(gateway::GatewayContext& gateway,
                                                        const ChatTurnRequest& request) {
    auto answer = gateway::gateway_post(gateway, "/v1/chat", chat_turn_body(request, util::now_secs()));
    if (!answer) {
        std::string log_text = gateway::gateway_error_log_text(answer.error());
        spdlog::warn("[chat] /v1/chat 失败: {} ({})", log_text, failure_detail(answer.error()));
        return std::unexpected(ChatTurnError{gateway::gateway_error_text(answer.error()), std::move(log_text),
                                             gateway::is_quota_exhausted(answer.error()),
                                             gateway::is_unreachable(answer.error())});
    }
    ChatTurn turn = read_chat_answer(*answer);
    g_last_chat_answer_at.store(util::now_secs(), std::memory_order_relaxed);
    const std::size_t call_chars =
        turn.tool_calls.empty() || turn.tool_calls == "[]" ? 0 : util::utf8_char_count(turn.tool_calls);
    spdlog::info("[chat] ← /v1/chat | {} 字 | tool_calls {} 字节", util::utf8_char_count(turn.text),
                 call_chars);
    return turn;
}

std::int64_t last_chat_answer_at() {
    return g_last_chat_answer_at.load(std::memory_order_relaxed);
}

}  // namespace orvane::reply
