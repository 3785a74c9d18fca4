#pragma once
// Notes and counted quotas in meta: a record family of the Store, whose
// connection, lock and threading rule are in storage/store.h.

#include <cstdint>
#include <string_view>
#include <vector>

#include "storage/db_error.h"
#include "storage/records/messages.h"
#include "storage/store.h"
#include "storage/store_family.h"

namespace orvane::storage {

class NoteStore : public detail::StoreFamily {
public:
    using StoreFamily::StoreFamily;

    // Takes one of `limit` uses counted under the meta key: the count (a
    // decimal unsigned 32-bit text; absent or anything else reads 0) is read
    // and, while below the limit, raised by one, all in one transaction, so
    // two writers at once cannot both take the last use. Answers whether the
    // use was taken and the count as it was read.
    struct QuotaTake {
        bool taken = false;
        std::uint32_t count_before = 0;
    };
    DbResult<QuotaTake> take_meta_quota(std::string_view key, std::uint32_t limit);
    // Every note-channel message of every session of the persona, by
    // created_at, then id.
    DbResult<std::vector<StoredMessage>> persona_note_messages(std::string_view persona_id);
};

}  // namespace orvane::storage
