#include "character/away_note.h"

#include <fmt/format.h>

#include "storage/records/day_plans.h"
#include "storage/store.h"
#include "storage/store_plans.h"
#include "storage/store_trips.h"
#include "util/local_dates.h"
#include "util/textutil.h"

namespace orvane::character {

namespace {

constexpr std::int64_t kTravelSecs = 43'200;
constexpr std::size_t kNoteChars = 16;

}  // namespace

std::string trip_activity_text(const storage::Trip& trip) {
    if (trip.end_at - trip.start_at >= kTravelSecs) {
        return fmt::format("在{}旅游", trip.destination);
    }
    std::string_view note = util::trim_white_space(trip.note);
    if (!note.empty()) {
        return util::clip_text(note, kNoteChars);
    }
    return fmt::format("去{}办点事", trip.destination);
}

void away_note_text(Presence& presence, storage::Store& store, std::string_view persona_id, std::int64_t t) {
    auto trip = store.trips().active_trip_at(persona_id, t);
    if (trip && *trip) {
        const storage::Trip& active = **trip;
        presence.away = true;
        presence.away_note =
            fmt::format("去{}了，{}回来", active.destination, util::day_label(active.end_at));
        presence.activity = trip_activity_text(active);
        return;
    }
    auto local = util::local_tm(t);
    if (!local) {
        return;
    }
    auto plan = store.plans().get_schedule_day(persona_id, util::local_date_string(t));
    if (!plan) {
        return;
    }
    if (auto slot = storage::current_slot(*plan, static_cast<std::uint32_t>(local->tm_hour))) {
        presence.activity_clip = slot->intent.clip;
        presence.activity_semantic = !util::trim_white_space(slot->intent.text).empty();
    }
}

}  // namespace orvane::character
