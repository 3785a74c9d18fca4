#include "app/recap.h"

#include <spdlog/spdlog.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "expression/situation.h"
#include "platform/companion_say.h"
#include "reply/persona_context.h"
#include "storage/store.h"
#include "storage/store_messages.h"
#include "storage/store_meta.h"
#include "storage/store_trips.h"
#include "util/dotenv.h"
#include "util/textutil.h"

namespace orvane::app {

namespace {

std::string trip_inner(const storage::Trip& trip) {
    if (trip.end_at - trip.start_at >= 43200) {
        return fmt::format("在{}旅游", trip.destination);
    }
    std::string_view note = util::trim_white_space(trip.note);
    if (!note.empty()) {
        return util::clip_text(note, 16);
    }
    return fmt::format("去{}办点事", trip.destination);
}

std::string answer_text(const nlohmann::json& answer) {
    if (!answer.is_object()) {
        return {};
    }
    auto text = answer.find("text");
    if (text == answer.end() || !text->is_string()) {
        return {};
    }
    return std::string(expression::trim_straight_quotes(text->get_ref<const std::string&>()));
}

}  // namespace

std::string recap_gap_text(std::int64_t closed_secs) {
    if (closed_secs >= 86400) {
        return fmt::format("{} 天", closed_secs / 86400);
    }
    if (closed_secs >= 3600) {
        return fmt::format("{} 个小时", closed_secs / 3600);
    }
    return fmt::format("{} 分钟", std::max<std::int64_t>(closed_secs / 60, 1));
}

std::string recap_trip_text(const std::optional<storage::Trip>& trip) {
    return trip ? fmt::format("（这段时间你{}。）", trip_inner(*trip)) : std::string();
}

std::optional<std::int64_t> recap_due(storage::Store& store, std::int64_t now) {
    auto stored = store.meta().get_meta("last_seen");
    auto last_seen = stored ? util::parse_i64_text(*stored) : std::nullopt;
    if (!last_seen || now - *last_seen < kRecapMinClosedSecs) {
        return std::nullopt;
    }
    return now - *last_seen;
}

void daily_recap(const expression::ExpressionServices& services, const character::Persona& persona,
                 std::int64_t closed_secs, std::int64_t now, const MomentPublisher& publish) {
    storage::Store& store = *services.store;
    std::optional<storage::Trip> trip;
    if (auto found = store.trips().active_trip_at(persona.id, now); found && *found) {
        trip = std::move(**found);
    }
    const character::Presence presence =
        expression::presence_for_persona(services.app.companions, persona.id);
    reply::PersonaContextInput input(std::make_shared<const character::Persona>(persona), services.store,
                                     now);
    input.now_activity = reply::now_activity_of(presence);
    const reply::PersonaContext context = reply::build_persona_context(input);
    spdlog::info("[dispatch] 每日回顾(recap) → /v1/misc kind=recap");
    nlohmann::json body{{"kind", "recap"},
                        {"content", fmt::format("{}\n\n{}", context.full_text, context.situation_text)},
                        {"persona_id", persona.id},
                        {"scene", context.scene},
                        {"gap_desc", recap_gap_text(closed_secs)},
                        {"trip_info", recap_trip_text(trip)},
                        {"time_anchor", context.time_anchor}};
    auto answer = gateway::gateway_post(services.app.gateway, "/v1/misc", std::move(body));
    if (!answer) {
        spdlog::warn("[recap] 回顾请求失败: {}", gateway::gateway_error_text(answer.error()));
        return;
    }
    const std::string text = answer_text(*answer);
    if (text.empty()) {
        return;
    }
    const expression::Speaker speaker{persona.id, persona.name};
    if (trip) {
        if (!expression::wait_for_chain(expression::send_proactive_wechat(services, speaker, text, {}),
                                        services.app.runtime)) {
            return;  // the program is stopping: no moment besides
        }
    } else if (auto session = store.messages().current_session_id(persona.id)) {
        // The bubble is shown either way; the record only keeps it for the history.
        (void)store.messages().insert_assistant_inperson(*session, text);
        platform::CompanionSay say{
            .kind = platform::CompanionSayKind::Say, .text = text, .persona_id = persona.id};
        (void)platform::emit_companion_say(services.app.events, say);
    }
    if (publish) {
        (void)publish(persona.id, text);  // the publisher logs why a moment was not stored
    }
}

}  // namespace orvane::app
