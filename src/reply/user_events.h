#pragma once
// The user's open matters (an exam, an interview, a result to wait for) as
// short prompt lines with a word of how soon they are.
//
// Never fails; any thread (the Store locks per query).

#include <cstdint>
#include <string_view>
#include <vector>

#include "reply/context_records.h"

namespace orvane::reply {

inline constexpr std::size_t kUserEventsShown = 5;

// "- {text}（{就是今天|就在明天|等结果|%m月%d日}）" for each of the first five
// open events in the store's order (an event whose text is empty still uses
// up its place); empty on a store error.
std::vector<UserEventLine> pending_user_events_text(storage::Store& store, std::string_view persona_id,
                                                    std::int64_t now);

}  // namespace orvane::reply
