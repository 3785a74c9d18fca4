// Where she is and how she is: get_state, get_status, get_block.
#include "character/away_note.h"
#include "character/block_state.h"
#include "commands/command_support.h"
#include "storage/records/day_plans.h"
#include "storage/store_plans.h"
#include "storage/store_trips.h"
#include "util/clock.h"
#include "util/local_dates.h"
#include "util/textutil.h"

namespace orvane::commands {

namespace {

constexpr std::int64_t kDayStartSecs = 6 * 3600;
constexpr std::int64_t kNightStartSecs = 23 * 3600;

CommandResult get_state(Call& call) {
    const std::string persona_id = call.active_persona().id;
    character::Presence presence;
    {
        std::lock_guard lock(call.companions().mutex);
        presence = character::presence_snapshot(call.companions().state_for(persona_id));
    }
    character::away_note_text(presence, call.store(), persona_id, util::now_secs());
    return nlohmann::json(character::presence_json(presence));
}

// The status line under her name at t.
std::string status_text(storage::Store& store, std::string_view persona_id, std::int64_t t) {
    auto trip = store.trips().active_trip_at(persona_id, t);
    if (trip && *trip) {
        return character::trip_activity_text(**trip);
    }
    auto local = util::local_tm(t);
    if (!local) {
        return "在家待着";
    }
    if (auto plan = store.plans().get_schedule_day(persona_id, util::local_date_string(t))) {
        auto slot = storage::current_slot(*plan, static_cast<std::uint32_t>(local->tm_hour));
        if (slot && !slot->intent.text.empty()) {
            return slot->intent.text;
        }
    }
    const std::int64_t since_midnight = local->tm_hour * 3600 + local->tm_min * 60 + local->tm_sec;
    return since_midnight >= kDayStartSecs && since_midnight < kNightStartSecs ? "在家待着" : "睡了";
}

}  // namespace

void bind_presence_commands(Bodies& bodies) {
    bodies["get_state"] = get_state;
    bodies["get_status"] = [](Call& call) -> CommandResult {
        return nlohmann::json{
            {"text", status_text(call.store(), call.persona_id_or_active(), util::now_secs())}};
    };
    bodies["get_block"] = [](Call& call) -> CommandResult {
        character::BlockState block = character::load_block_state(call.store(), call.persona_id_or_active());
        return nlohmann::json{
            {"blocked", block.blocked}, {"reason", block.reason}, {"blocked_at", block.blocked_at}};
    };
}

}  // namespace orvane::commands
