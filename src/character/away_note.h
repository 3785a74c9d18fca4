#pragma once
// What her trips and her plan add to a presence snapshot: away or not, the
// trip's words, and the clip and meaning of the plan slot in force. The
// presence commands and the reply pipeline share it.
//
// Threading: any thread; reads the Store only.

#include <cstdint>
#include <string>
#include <string_view>

#include "character/companion.h"
#include "storage/records/trips.h"

namespace orvane::storage {
class Store;
}

namespace orvane::character {

// A trip's activity text: "在{}旅游" for 43,200 s or more, else its note
// trimmed and cut to 16 characters, else "去{}办点事".
std::string trip_activity_text(const storage::Trip& trip);

// On a trip covering t: away, the away note "去{}了，{}回来" and the trip's
// activity. Otherwise the clip and meaning of the plan slot in force at t's
// local hour, the activity left as it was. A trip or plan that cannot be
// read counts as none.
void away_note_text(Presence& presence, storage::Store& store, std::string_view persona_id, std::int64_t t);

}  // namespace orvane::character
