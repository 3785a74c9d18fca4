#pragma once
// Unlocks Store::with_connection, the raw SQL connection, for tests and
// developer tools. Everything else calls the record families, so that all
// SQL stays in src/storage/; the build defines ORVANE_RAW_CONNECTION for the
// targets under tests/ and src/tools_dev/ only.

#ifndef ORVANE_RAW_CONNECTION
#error "the Store's raw connection is for tests and developer tools only: add a call to the record family"
#endif

#include "storage/store.h"

namespace orvane::storage {

struct RawConnectionKey {};

}  // namespace orvane::storage
