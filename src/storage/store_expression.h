#pragma once
// Proactive expression: a record family of the Store, whose connection, lock
// and threading rule are in storage/store.h.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "storage/db_error.h"
#include "storage/records/messages.h"
#include "storage/store.h"
#include "storage/store_family.h"

namespace orvane::storage {

class ExpressionStore : public detail::StoreFamily {
public:
    using StoreFamily::StoreFamily;

    // One row per executed expression; replied_at stays NULL until the user answers.
    DbResult<void> insert_expression_baseline(std::string_view persona_id, std::int64_t ts,
                                              std::string_view channel, std::string_view intent);
    // The greatest created_at of the persona's "note" messages, none without one.
    DbResult<std::optional<std::int64_t>> last_note_at(std::string_view persona_id);
    // The persona's user messages on "wechat", every session.
    DbResult<std::int64_t> count_user_wechat(std::string_view persona_id);
    // The user's messages of every channel from `since` on, counted per local
    // date and hour, ordered by both; rows that do not read are skipped.
    DbResult<std::vector<ActiveHourCount>> user_active_hours(std::string_view persona_id, std::int64_t since);
    // The user's newest chat ("wechat") messages of at least four characters
    // from `since` on, newest first, at most `limit`; rows that do not read
    // are skipped.
    DbResult<std::vector<TimedText>> recent_user_words(std::string_view persona_id, std::int64_t since,
                                                       std::size_t limit);
};

}  // namespace orvane::storage
