#include "reply/presence_away.h"

#include <fmt/format.h>

#include "reply/read_schedule.h"
#include "storage/records/day_plans.h"
#include "util/local_dates.h"
#include "util/textutil.h"

namespace orvane::reply {

namespace {
constexpr std::int64_t kTravelSecs = 43'200;
constexpr std::size_t kTripNoteChars = 16;
}  // namespace

std::string trip_activity_text(const storage::Trip& trip) {
    if (trip.end_at - trip.start_at >= kTravelSecs) {
        return fmt::format("在{}旅游", trip.destination);
    }
    if (std::string_view note = util::trim_white_space(trip.note); !note.empty()) {
        return util::clip_text(note, kTripNoteChars);
    }
    return fmt::format("去{}办点事", trip.destination);
}

void away_note_text(character::Presence& presence, storage::Store& store, std::string_view persona_id,
                    std::int64_t t) {
    if (auto trip = store.active_trip_at(persona_id, t); trip && *trip) {
        presence.away = true;
        presence.away_note =
            fmt::format("去{}了，{}回来", (*trip)->destination, util::day_label((*trip)->end_at));
        presence.activity = trip_activity_text(**trip);
        return;
    }
    const auto plan = store.get_schedule_day(persona_id, util::local_date_string(t));
    if (!plan) {
        return;
    }
    if (auto slot = storage::current_slot(*plan, local_hour(t))) {
        presence.activity_clip = slot->intent.clip;
        presence.activity_semantic = !util::trim_white_space(slot->intent.text).empty();
    }
}

}  // namespace orvane::reply
