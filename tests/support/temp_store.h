#pragma once
// Test fixtures for everything that touches the database.
//
// TempHome: a fresh temporary directory with HOME and the XDG variables
// pointing into it, restored and removed again at destruction; the weather
// lookups go to a dead loopback port unless ORVANE_WEATHER_BASE_URL is set.
// TempStore: a TempHome, an in-memory key store and a Store opened on
// data_dir()/memory.db in it (a real SQLCipher file).
//
// Both change the process environment: use them from one test thread, one at
// a time. Neither is copyable.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/headless/memory_key_store.h"
#include "storage/raw_connection.h"
#include "storage/store.h"

namespace orvane::test {

class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& root() const { return root_; }
    // platform::data_dir() under this home.
    std::filesystem::path data_dir() const;
    // data_dir()/memory.db.
    std::filesystem::path db_path() const;

private:
    std::filesystem::path root_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

class TempStore {
public:
    // Opens the Store; fails the current test (and throws) when it does not open.
    TempStore();

    storage::Store& store() { return *store_; }
    const std::shared_ptr<storage::Store>& shared() const { return store_; }
    platform::MemoryKeyStore& keys() { return keys_; }
    TempHome& home() { return home_; }
    std::filesystem::path db_path() const { return home_.db_path(); }
    // Every write fails from now on, as on a full disk (reads still work), or
    // writes work again. Callable from any thread the Store may be used on.
    void refuse_writes(bool refuse);

private:
    TempHome home_;
    platform::MemoryKeyStore keys_;
    std::shared_ptr<storage::Store> store_;
};

}  // namespace orvane::test
