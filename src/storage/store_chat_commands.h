#pragma once
// What the chat commands write: a record family of the Store, whose connection,
// lock and threading rule are in storage/store.h.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db_error.h"
#include "storage/records/events.h"
#include "storage/store.h"
#include "storage/store_family.h"

namespace orvane::storage {

class ChatCommandStore : public detail::StoreFamily {
public:
    using StoreFamily::StoreFamily;

    // Deletes the message and stores the recall record (role "user", channel
    // "wechat", kind "recall", created now) in the session, in one
    // transaction: both land or neither. The record's id.
    DbResult<std::int64_t> recall_message(std::int64_t message_id, std::int64_t session_id,
                                          std::string_view content);
    // The persona's oldest (smallest ts) baseline row without replied_at gets
    // replied_at = now; no such row changes nothing.
    DbResult<void> mark_oldest_expression_replied(std::string_view persona_id, std::int64_t now);
    // Ended sessions of every persona that hold a message and have no
    // summary yet, ascending id.
    DbResult<std::vector<std::int64_t>> unsummarized_ended_sessions();

    // One row of the expression baseline as the report reads it.
    struct BaselineRow {
        std::int64_t ts = 0;
        std::string channel;
        std::string intent;
        std::optional<std::int64_t> replied_at;
    };
    // The persona's rows with ts >= since, oldest first.
    DbResult<std::vector<BaselineRow>> expression_baseline_since(std::string_view persona_id,
                                                                 std::int64_t since);
};

}  // namespace orvane::storage
