#include "life/trips.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "character/mind/drive.h"
#include "character/notify_gate.h"
#include "character/persona_catalogue.h"
#include "platform/companion_say.h"
#include "reply/context_records.h"
#include "storage/image_files.h"
#include "storage/jobs/producers.h"
#include "storage/records/day_plans.h"
#include "storage/records/trips.h"
#include "storage/store.h"
#include "storage/store_events.h"
#include "storage/store_messages.h"
#include "storage/store_meta.h"
#include "storage/store_plans.h"
#include "storage/store_trips.h"
#include "util/clock.h"
#include "util/local_dates.h"
#include "util/random.h"
#include "util/textutil.h"
#include "util/utf8.h"

namespace orvane::life {

namespace {

constexpr std::int64_t kDaySecs = 86'400;
constexpr std::int64_t kProposalLeadSecs = 10'800;
constexpr std::int64_t kRestAfterTripSecs = 4 * kDaySecs;

void depart(const TripServices& services, const character::Persona& current, const storage::Trip& trip,
            std::int64_t now) {
    storage::Store& store = *services.store;
    util::warn_if_failed(
        store.events().add_event(trip.persona_id, "trip", fmt::format("出发去{}了", trip.destination),
                                 std::nullopt, 0),
        "[trip] 出发事件没记上");
    if (trip.persona_id == current.id) {
        tell(services.outlet.trip_departed, trip.destination);
    }
    storage::jobs::schedule_moment_post(
        store, storage::jobs::MomentPostRequest{
                   .persona_id = trip.persona_id,
                   .kind = "trip",
                   .content = fmt::format("我出发去{}啦", trip.destination),
                   .source_intent = fmt::format("去{}旅游", trip.destination),
                   .visibility = "public",
                   .image_prompt = fmt::format("{}的旅游现场", trip.destination),
                   .image_use_ref =
                       storage::load_persona_portrait(services.resource_dir, trip.persona_id).has_value(),
                   .trigger_at = now,
               });
}

void finish_errand_in_plan(storage::Store& store, const storage::Trip& trip, std::string_view today) {
    auto plan = store.plans().get_schedule_day(trip.persona_id, today);
    if (!plan) {
        return;
    }
    bool changed = false;
    for (auto& item : *plan) {
        if (item.out && item.status == storage::kStatusOuting && item.text == trip.note) {
            item.status = std::string(storage::kStatusDone);
            changed = true;
        }
    }
    if (changed) {
        util::warn_if_failed(store.plans().upsert_schedule_day(trip.persona_id, today, *plan),
                             "[outing] 日程没存上");
    }
}

void return_from_errand(const TripServices& services, const storage::Trip& trip, std::string_view today,
                        std::int64_t now) {
    storage::Store& store = *services.store;
    character::relieve_drive(character::DriveId::Fun, 0.3);
    finish_errand_in_plan(store, trip, today);
    const std::string_view note = util::trim_white_space(trip.note);
    const std::string what = note.empty() ? fmt::format("去{}了一趟", trip.destination) : trip.note;
    const std::string sentence = fmt::format("我回来啦～刚才{}。", what);
    if (auto session = store.messages().current_session_id(trip.persona_id)) {
        util::warn_if_failed(
            store.messages().insert_message(*session, "assistant", sentence, "", "inperson", "text", "", now),
            "[outing] 回来的话没存上");
    }
    // The bubble is shown whether or not the store took it.
    (void)platform::emit_companion_say(
        services.events,
        platform::CompanionSay{
            .kind = platform::CompanionSayKind::Say, .text = sentence, .persona_id = trip.persona_id});
    spdlog::info("[outing] 回来了 len={}", util::utf8_char_count(sentence));
}

void return_from_trip(const TripServices& services, const character::Persona& current,
                      const storage::Trip& trip, std::int64_t now) {
    const std::string back = fmt::format("我从{}回来啦～", trip.destination);
    (void)publish_trip_moment(
        services.publish_moment,
        TripMoment{.persona_id = trip.persona_id, .content = back, .source_intent = "回家了"});
    character::notify_gate(services.notifier, *services.store, trip.persona_id,
                           character::persona_display_name(trip.persona_id, current), back);
    services.runtime.post([store = services.store, trip, now] {
        const std::int64_t days = std::max<std::int64_t>((now - trip.end_at) / kDaySecs, 0);
        util::warn_if_failed(store->trips().set_trip_recovery_days(
                                 trip.id, static_cast<std::int32_t>(std::min<std::int64_t>(days, INT32_MAX))),
                             "[trip] 返回天数没存上");
        spdlog::info("[trip] 目的地 len={} 返回后第{}天", util::utf8_char_count(trip.destination), days);
    });
}

double mood_propensity(character::Mood mood) {
    switch (mood) {
        case character::Mood::Bored:
        case character::Mood::Lonely:
            return 0.3;
        case character::Mood::Happy:
            return 0.05;
        case character::Mood::Sleepy:
            return -0.3;
        default:
            return 0;
    }
}

}  // namespace

util::Result<void, std::string> publish_trip_moment(const TripMomentPublisher& publisher,
                                                    const TripMoment& moment) {
    if (publisher) {
        return publisher(moment);
    }
    spdlog::warn("[trip] 朋友圈未接入，旅行动态未发 len={}", util::utf8_char_count(moment.content));
    return std::unexpected(std::string("moments feed not available"));
}

void advance_trips(const TripServices& services, const character::Persona& current, std::int64_t now) {
    storage::Store& store = *services.store;
    if (auto departed = store.trips().move_due_trips("pending", "active", now)) {
        for (const auto& trip : *departed) {
            depart(services, current, trip, now);
        }
    }
    const std::string today = util::local_date_string(now);
    auto returned = store.trips().move_due_trips("active", "done", now);
    if (!returned) {
        return;  // a failed selection is no trip due
    }
    for (const auto& trip : *returned) {
        const bool errand = trip.end_at - trip.start_at < kErrandSecs;
        util::warn_if_failed(
            store.events().add_event(trip.persona_id, "trip",
                                     (errand ? fmt::format("从{}办完事回来了", trip.destination)
                                             : fmt::format("从{}旅行回来了", trip.destination)),
                                     std::nullopt, 0),
            "[trip] 回来事件没记上");
        if (errand) {
            return_from_errand(services, trip, today, now);
        } else {
            return_from_trip(services, current, trip, now);
        }
    }
}

std::optional<ProposedTrip> read_trip_answer(std::string_view text) {
    const auto open = text.find('{');
    const auto close = text.rfind('}');
    if (open == std::string_view::npos || close == std::string_view::npos || close <= open) {
        return std::nullopt;
    }
    const auto answer = nlohmann::json::parse(text.substr(open, close - open + 1), nullptr, false);
    if (!answer.is_object()) {
        return std::nullopt;
    }
    const auto go = answer.find("go");
    if (go == answer.end() || !go->is_boolean() || !go->get<bool>()) {
        return std::nullopt;
    }
    const auto destination = answer.find("destination");
    if (destination == answer.end() || !destination->is_string()) {
        return std::nullopt;
    }
    ProposedTrip trip;
    trip.destination = std::string(util::trim_white_space(destination->get_ref<const std::string&>()));
    if (trip.destination.empty()) {
        return std::nullopt;
    }
    const auto days = answer.find("days");
    // Anything but a whole number of at least 0 counts as one day.
    if (days != answer.end() && days->is_number_integer() &&
        (days->is_number_unsigned() || days->get<std::int64_t>() >= 0)) {
        const std::uint64_t n = days->is_number_unsigned()
                                    ? days->get<std::uint64_t>()
                                    : static_cast<std::uint64_t>(days->get<std::int64_t>());
        trip.days = n == 0 ? 1 : static_cast<std::int64_t>(std::min<std::uint64_t>(n, 3));
    }
    if (const auto note = answer.find("note"); note != answer.end() && note->is_string()) {
        trip.note = std::string(util::trim_white_space(note->get_ref<const std::string&>()));
    }
    return trip;
}

bool check_trip_proposal(const TripServices& services, const character::RoundServices& rounds,
                         std::shared_ptr<character::CompanionStates> companions,
                         const character::Persona& persona, std::string_view today, bool trip_under_way,
                         std::string& check_day, const TripMoodInputs& mood, std::int64_t now) {
    storage::Store& store = *services.store;
    if (trip_under_way || check_day == today) {
        return true;
    }
    if (auto pending = store.trips().next_pending_trip(persona.id); pending && *pending) {
        return true;
    }
    check_day = std::string(today);
    util::warn_if_failed(store.meta().set_meta("trip_check_day", today), "[trip] 出游检查日没存上");
    const float r = mood.life_richness;
    if (!(r >= 0.2F)) {
        return false;
    }
    // Her rest after the last trip of at least 12 hours: four days from its
    // end. The stored recovery days are not read, since a trip that returns
    // while the program runs keeps 0 for ever and an outing -1.
    auto last = store.trips().latest_finished_trip(persona.id, kErrandSecs);
    if (!last) {
        return false;  // unknown: no proposal today
    }
    if (*last ? now - (*last)->end_at < kRestAfterTripSecs : !(r > 0.2F)) {
        return false;
    }
    double p = (storage::is_rest_day(now) ? 0.3 : 0.0) + mood_propensity(mood.shown_mood) +
               (mood.contact_secs < 1'800 ? -0.5 : (mood.contact_secs > 21'600 ? 0.1 : 0.0));
    p = std::clamp(p, 0.0, 0.75);
    if (p < 0.3) {
        return true;
    }
    if (util::random_unit() < p) {
        services.runtime.post([services, rounds, companions = std::move(companions), persona, r] {
            propose_trip(services, rounds, *companions, persona, r);
        });
    }
    return true;
}

void propose_trip(const TripServices& services, const character::RoundServices& rounds,
                  character::CompanionStates& companions, const character::Persona& persona,
                  float life_richness) {
    storage::Store& store = *services.store;
    const std::int64_t now = std::max<std::int64_t>(util::now_secs(), 0);
    auto prompt =
        character::round_prompt(rounds, store, companions, persona, character::ContextScene::Decision, now);
    if (!prompt) {
        spdlog::warn("[trip] 出游商量缺少人设上下文，跳过");
        return;
    }
    nlohmann::json body = {
        {"kind", "trip"},
        {"context", prompt->context.joined()},
        {"persona_id", reply::gateway_persona_id(persona.id)},
        {"scene", "decision"},
        {"life_richness",
         std::isfinite(life_richness) ? nlohmann::json(life_richness) : nlohmann::json(nullptr)},
        {"time_anchor", prompt->context.time_anchor},
    };
    spdlog::info("[dispatch] 出游(trip)·定时商量 → /v1/misc kind=trip");
    auto answer = gateway::gateway_post(rounds.gateway, "/v1/misc", std::move(body));
    if (!answer) {
        spdlog::warn("[trip] 网关失败: {}", gateway::gateway_error_text(answer.error()));
        return;
    }
    auto trip = read_trip_answer(character::model_answer_text(*answer));
    if (!trip) {
        return;
    }
    const std::int64_t handled = std::max<std::int64_t>(util::now_secs(), 0);
    const std::int64_t start_at = handled + kProposalLeadSecs;
    const std::int64_t end_at = start_at + trip->days * kDaySecs;
    const std::string note = trip->note.empty()
                                 ? fmt::format("我打算去{}玩{}天～你觉得呢？", trip->destination, trip->days)
                                 : trip->note;
    if (!store.trips().add_trip(persona.id, trip->destination, note, start_at, end_at, "pending")) {
        return;
    }
    platform::CompanionSay say{
        .kind = platform::CompanionSayKind::Message, .text = note, .persona_id = persona.id};
    if (auto session = store.messages().current_session_id(persona.id)) {
        if (auto id = store.messages().insert_message(*session, "assistant", note, "", "wechat", "text", "",
                                                      handled)) {
            say.msg_id = *id;
        }
    }
    (void)platform::emit_companion_say(rounds.events, say);  // the chat window reads the store when it opens
    (void)publish_trip_moment(services.publish_moment,
                              TripMoment{.persona_id = persona.id,
                                         .content = note,
                                         .source_intent = fmt::format("打算去{}旅游", trip->destination)});
    character::notify_gate(services.notifier, store, persona.id, persona.name, note);
}

}  // namespace orvane::life
