#pragma once
// What every record family of the Store shares: the Store's one connection
// and the mutex that guards it (storage/store.h states the rule). A family
// object is a view, made by the Store's accessor for the length of a call or
// a few; it owns nothing.

#include <mutex>

#include "storage/sql.h"

namespace orvane::storage {

class Store;

namespace detail {

class StoreFamily {
public:
    explicit StoreFamily(Store& store);

protected:
    // Moves Store::profile_version() on; every write to user_profile or
    // impressions calls it.
    void note_profile_write();

    Store& store_;
    std::mutex& mutex_;  // guards connection_
    sql::Connection& connection_;
};

}  // namespace detail

}  // namespace orvane::storage
