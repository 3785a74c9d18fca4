#pragma once
// The source context stored with a promise she makes in a round: what the
// user said; for a promise more than a week away also her own mood and
// activity at the time, how long the two had been friends and the channel,
// so the round that keeps it much later can recall the moment.
//
// Threading: any thread; the companion-state map is locked only for the
// snapshot, with no other lock held.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "character/companion.h"
#include "storage/records/messages.h"
#include "storage/store.h"

namespace orvane::reply {

// "平静", "开心", ...: the mood as the origin context names it.
std::string_view origin_mood_label(character::Mood mood);

// `messages` are the round's, oldest first; `channel` is the caller's source
// channel ("wechat", "note").
std::string promise_origin_context(storage::Store& store, character::CompanionStates& companions,
                                   std::string_view persona_id,
                                   std::span<const storage::StoredMessage> messages, std::int64_t due_at,
                                   std::string_view channel);

}  // namespace orvane::reply
