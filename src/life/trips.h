#pragma once
// Her trips: pending trips depart and finished ones return (every persona's,
// each pass), and once a day she may propose a trip of her own, which the
// gateway shapes and a task stores as a pending trip three hours ahead.
// Errands of the day's plan are trips too; under 12 hours they return as an
// errand, with a word on the desktop instead of a feed post.
//
// Threading: advance_trips and check_trip_proposal run on the life-loop
// thread; the proposal and the recovery count are tasks of the async
// runtime that the pass never awaits.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "character/companion.h"
#include "character/persona.h"
#include "character/round_services.h"
#include "life/expression_outlet.h"
#include "platform/event_sink.h"
#include "platform/notifier.h"
#include "util/async_runtime.h"
#include "util/result.h"

namespace orvane::storage {
class Store;
}

namespace orvane::life {

// A post of her feed about a trip.
struct TripMoment {
    std::string persona_id;
    std::string kind = "trip";
    std::string content;
    std::string source_intent;
    std::string visibility = "public";
};

// Publishes a trip post right away; the moments feed lies above the life
// loop and plugs its publisher in here.
using TripMomentPublisher = std::function<util::Result<void, std::string>(const TripMoment&)>;

// The seam while no feed is plugged in: logs and answers an error.
util::Result<void, std::string> publish_trip_moment(const TripMomentPublisher& publisher,
                                                    const TripMoment& moment);

struct TripServices {
    platform::EventSink& events;
    platform::Notifier* notifier = nullptr;
    util::AsyncRuntime& runtime;
    std::shared_ptr<storage::Store> store;
    ExpressionOutlet outlet;
    TripMomentPublisher publish_moment;
    // Where her reference portrait is looked for (a departure's picture uses it).
    std::optional<std::filesystem::path> resource_dir;
};

inline constexpr std::int64_t kErrandSecs = 43'200;

// Departures, then returns, of every persona's trips due at `now`; only the
// current persona's departure is told to proactive expression.
void advance_trips(const TripServices& services, const character::Persona& current, std::int64_t now);

// What the mood step of the same pass knows of her.
struct TripMoodInputs {
    float life_richness = 0.5F;
    character::Mood shown_mood = character::Mood::Idle;
    double contact_secs = 0;  // since the user last reached her
};

// The daily check; `check_day` is the loop's copy of meta "trip_check_day".
// False when the pass ends here (her life richness or her rest after the
// last trip holds her back).
bool check_trip_proposal(const TripServices& services, const character::RoundServices& rounds,
                         std::shared_ptr<character::CompanionStates> companions,
                         const character::Persona& persona, std::string_view today, bool trip_under_way,
                         std::string& check_day, const TripMoodInputs& mood, std::int64_t now);

// The trip the gateway's answer text describes; none unless "go" is true and
// a destination is given.
struct ProposedTrip {
    std::string destination;
    std::int64_t days = 1;
    std::string note;
};
std::optional<ProposedTrip> read_trip_answer(std::string_view text);

// The proposal round (what the task runs).
void propose_trip(const TripServices& services, const character::RoundServices& rounds,
                  character::CompanionStates& companions, const character::Persona& persona,
                  float life_richness);

}  // namespace orvane::life
