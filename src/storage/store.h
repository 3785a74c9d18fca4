#pragma once
// The Store: the one handle on the encrypted database "memory.db". Created
// only by Store::open, shared by reference count with every thread and task,
// and alive until the process ends. All queries are its methods, one source
// file per record family (store_meta.cpp, store_messages.cpp, ...).
//
// Threading: every method locks the connection mutex for its whole call, so
// methods may be called from any thread. A method never calls another public
// method while it holds the lock.

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/key_store.h"
#include "storage/db_error.h"
#include "storage/dbmigrate.h"
#include "storage/sql.h"

namespace orvane::storage {

inline constexpr std::string_view kDbFileName = "memory.db";

struct StoreOpenError {
    // In this order; the codes are db_open_error_kind's.
    enum class Kind { KeyRejected, MigrationFailed, KeyUnavailable, CipherBackendMissing, CantOpen, Sqlite };
    Kind kind = Kind::Sqlite;
    std::string path;  // the database path through redact_for_log (KeyRejected, MigrationFailed, CantOpen)
    std::string detail;

    // "[storage/<kind code>] <detail as displayed>".
    std::string display() const;
    std::string detail_display() const;
};

// "key-rejected", "migration-failed", ... as the kinds' codes.
std::string_view db_open_error_kind(StoreOpenError::Kind kind);
// The fixed text the memory-recovery window shows the user.
std::string_view db_open_error_message(StoreOpenError::Kind kind);

// Knobs for tests only; the program opens with the defaults.
struct StoreOpenOptions {
    // The query that proves the SQL library carries the cipher.
    std::string cipher_version_query = std::string(kCipherVersionQuery);
    // Called after each step of a move to encryption; throwing from it stops
    // the move there, as a crash would.
    MigrationStepHook after_migration_step;
};

class Store {
public:
    // Prepares the directory, carries out a pending factory reset, obtains or
    // creates the device key, moves a plaintext database into an encrypted
    // one, proves key and cipher, restricts file modes, creates the schema and
    // runs the column migrations. Called once at start, on the set-up thread.
    static std::expected<std::shared_ptr<Store>, StoreOpenError> open(const std::filesystem::path& db_path,
                                                                      platform::KeyStore& keys,
                                                                      const StoreOpenOptions& options = {});

    // data_dir / "memory.db".
    static std::filesystem::path db_path_in(const std::filesystem::path& data_dir);

    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const std::filesystem::path& db_path() const { return db_path_; }

    // --- meta: the key-value table of texts ---

    // The value; none when the key is absent and when the read fails for any
    // reason (callers fall back to their defaults).
    std::optional<std::string> get_meta(std::string_view key);
    // Inserts the key or replaces its value.
    std::expected<void, DbError> set_meta(std::string_view key, std::string_view value);
    // Removes the key; an absent key is no failure.
    std::expected<void, DbError> delete_meta(std::string_view key);
    // The pairs whose key begins with `prefix` by SQL LIKE rules (ASCII case
    // folded, "_" matching any one character), by key ascending.
    std::expected<std::vector<std::pair<std::string, std::string>>, DbError> scan_meta_prefix(
        std::string_view prefix);

    // Runs `fn(sql::Connection&)` with the connection locked for the whole
    // call; for developer tools and tests that need raw SQL.
    template <class Fn>
    auto with_connection(Fn&& fn) {
        std::lock_guard lock(mutex_);
        return fn(connection_);
    }

private:
    Store(std::filesystem::path db_path, sql::Connection connection)
        : db_path_(std::move(db_path)), connection_(std::move(connection)) {}

    const std::filesystem::path db_path_;
    std::mutex mutex_;  // guards connection_
    sql::Connection connection_;
};

// Whether `key` is in meta, on a connection whose lock the caller holds and
// inside the caller's transaction; takes no lock of its own.
DbResult<bool> meta_key_exists(sql::Connection& connection, std::string_view key);
// Reads (key, value) from a row of the prefix scan.
DbResult<std::pair<std::string, std::string>> meta_pair_from_row(const sql::Statement& row);

}  // namespace orvane::storage
