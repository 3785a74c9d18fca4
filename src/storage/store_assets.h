#pragma once
// Assets: a record family of the Store, whose connection, lock and threading
// rule are in storage/store.h.

#include <optional>
#include <string_view>

#include "storage/db_error.h"
#include "storage/records/assets.h"
#include "storage/store.h"
#include "storage/store_family.h"

namespace orvane::storage {

class AssetStore : public detail::StoreFamily {
public:
    using StoreFamily::StoreFamily;

    // The asset with this id, else, for "asset_x", the one named "x", and for
    // "msg_x", "moment_x" or "avatar_x", the one named "asset_" + id.
    DbResult<std::optional<Asset>> get_asset(std::string_view id);
    // Inserts the asset, or, for an id already stored, replaces its persona,
    // kind, file, type, size and caption while its source, source id and
    // created_at stay those of the first write. One transaction.
    DbResult<void> upsert_asset(const Asset& asset);
};

}  // namespace orvane::storage
