#pragma once
// Completes her presence snapshot with what her trips and her plan say:
// away on a trip (with the note "去{}了，{}回来" and the trip as her
// activity), else the clip of the plan slot in force. The chat reply's
// material and the presence commands both read it.
//
// Threading: any thread; reads the Store only (one call per lookup). Call it
// without the companion-state map's lock.

#include <cstdint>
#include <string>
#include <string_view>

#include "character/companion.h"
#include "storage/records/trips.h"
#include "storage/store.h"

namespace orvane::reply {

// "在{}旅游" for a trip of 43,200 s or more; else the trip's note, trimmed
// and clipped to 16 characters, when not blank; else "去{}办点事".
std::string trip_activity_text(const storage::Trip& trip);

// Changes the snapshot in place; a trip or plan that cannot be read counts
// as none.
void away_note_text(character::Presence& presence, storage::Store& store, std::string_view persona_id,
                    std::int64_t t);

}  // namespace orvane::reply
