#pragma once
// Wiping the memory store: the factory reset's file steps, the in-place
// erase of an unreadable store, and the start-up self-test of that path.
//
// Threading: any thread, one call at a time per data directory; nothing here
// keeps state.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/key_store.h"
#include "storage/dbkey.h"
#include "util/result.h"

namespace orvane::commands {

// The key item's service base of the application; the self-test uses its own.
using storage::kRecoverySmokeKeyBase;

// The marker, the key (a refusal is tried once more, then only logged), the
// database files, the pictures and the voice clips of `data_dir`. Fails only
// when the marker cannot be written: the marker makes the next open finish
// whatever was left. `keys` null: the key is not reached and stays.
util::Result<void, std::string> erase_store_in_place(const std::filesystem::path& data_dir,
                                                     std::string_view key_base, platform::KeyStore* keys);

// Test seam: runs before the work directory is cleaned up, with its path.
using SelfTestHook = std::function<void(const std::filesystem::path& work_dir)>;

// The recovery path tried on a copy of the live database in a fresh private
// directory under the database's directory: 0 pass, 1 fail, 2 not run. The
// live files and the real key item are never written.
int run_recovery_self_test(const std::filesystem::path& live_db, platform::KeyStore& keys,
                           const SelfTestHook& before_cleanup = {});

}  // namespace orvane::commands
