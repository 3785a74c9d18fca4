#pragma once
// At start: chat messages left unread while the program was closed get a
// read at once; unread notes keep the rhythm at which she looks at her notes
// (the note read already pending, else one 1 to 3 hours away).
//
// Called once by the set-up, on its thread, after the job recovery has put
// back the watermark of a batch that was taken but never answered.

#include <cstdint>
#include <string_view>

#include "storage/store.h"

namespace orvane::reply {

// Never fails; store errors count as nothing unread.
void schedule_startup_reads(storage::Store& store, std::string_view persona_id);

// When the gateway answers again after a time without: chat messages left
// unread meanwhile get a read at once. Never fails, as above.
void schedule_read_when_unread(storage::Store& store, std::string_view persona_id);

// The user's notes of the current session above "note_read_{persona}".
std::uint64_t count_unread_user_notes(storage::Store& store, std::string_view persona_id);

}  // namespace orvane::reply
