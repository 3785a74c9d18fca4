#pragma once
// The Store: the one handle on the encrypted database "memory.db". Created
// only by Store::open, shared by reference count with every thread and task,
// and alive until the process ends. The queries are grouped by record
// family, a class each with its header beside its source (store_meta.h and
// store_meta.cpp, store_messages.h and store_messages.cpp, ...), reached
// through the Store: store.messages().insert_message(...).
//
// Threading, for the Store and every family alike: every call locks the
// connection mutex for its whole call, so calls may come from any thread. A
// call never calls another public method, of its own family or another's,
// while it holds the lock.

#include <atomic>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/key_store.h"
#include "storage/db_error.h"
#include "storage/dbkey.h"
#include "storage/dbmigrate.h"
#include "storage/sql.h"
#include "util/result.h"

namespace orvane::storage {

inline constexpr std::string_view kDbFileName = "memory.db";

struct StoreOpenError {
    // In this order; the codes are db_open_error_kind's. The last six are
    // failures that say nothing against the key or the file's worth: their
    // texts name the cause and never propose wiping the memory.
    enum class Kind {
        KeyRejected,
        MigrationFailed,
        KeyUnavailable,
        CipherBackendMissing,
        CantOpen,
        Sqlite,
        Locked,
        DiskFull,
        ReadOnly,
        IoError,
        Damaged,
        ForeignResetMarker,  // something the program did not write at the factory-reset marker's place
    };
    Kind kind = Kind::Sqlite;
    std::string path;  // the database path through redact_for_log (KeyRejected, MigrationFailed, CantOpen,
                       // and the last six)
    std::string detail;
    // KeyUnavailable: what the key store answered when one of its own calls
    // failed; none when the key item was damaged or no random bytes came.
    std::optional<platform::KeyStoreError::Kind> key_store_failure;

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

// Complete only in storage/raw_connection.h.
struct RawConnectionKey;

namespace detail {
class StoreFamily;
}  // namespace detail
class MetaStore;
class MessageStore;
class NoteStore;
class EventStore;
class MoneyStore;
class ProfileStore;
class PlanStore;
class LedgerStore;
class PromiseStore;
class GoalStore;
class UserEventStore;
class MomentStore;
class FaceStore;
class AssetStore;
class JobStore;
class ExpressionStore;
class TripStore;
class EmbeddingStore;
class MemorySearchStore;
class DistillStore;
class ChatCommandStore;

class Store {
public:
    // Prepares the directory, carries out a pending factory reset, obtains or
    // creates the device key, moves a plaintext database into an encrypted
    // one, proves key and cipher, restricts file modes, creates the schema and
    // runs the column migrations. Called once at start, on the set-up thread.
    static util::Result<std::shared_ptr<Store>, StoreOpenError> open(const std::filesystem::path& db_path,
                                                                     platform::KeyStore& keys,
                                                                     const StoreOpenOptions& options = {});

    // data_dir / "memory.db".
    static std::filesystem::path db_path_in(const std::filesystem::path& data_dir);

    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    // Closes the connection and, after an open that succeeded, seals the
    // files as intact, so the next open can skip the integrity check.
    ~Store();

    const std::filesystem::path& db_path() const { return db_path_; }

    // --- the whole-file check after a start that skipped it ---
    // A start whose files match the seal of a clean close opens without the
    // check, and the check runs on a thread of its own right after, at low
    // priority, on a read-only connection. Damage found stops every write
    // (the Store answers each with SQLite's read-only error) and is reported
    // to the handler, on the checker's thread (at once when it was found
    // before the handler came). The destructor breaks the check off.
    void set_damage_handler(std::function<void(const StoreOpenError&)> handler);
    // Blocks until the check after the start has ended (for tests).
    void wait_for_integrity_check();
    bool damaged() const { return damaged_.load(); }

    // Changes with every write to user_profile or impressions through this
    // Store (raw connection calls count as writes), and no other Store of the
    // process ever answers the same number: a copy of those tables read at
    // this number is current while the Store still answers it. Any thread.
    std::uint64_t profile_version() const { return profile_version_.load(std::memory_order_acquire); }

    // Runs `fn(sql::Connection&)` with the connection locked for the whole
    // call; for developer tools and tests that need raw SQL. It compiles only
    // where storage/raw_connection.h is included, which only tests and
    // src/tools_dev/ may do: every other layer calls the record families.
    template <class Fn, class Key = RawConnectionKey>
    auto with_connection(Fn&& fn) {
        static_assert(sizeof(Key) > 0);
        std::lock_guard lock(mutex_);
        note_profile_write();
        return fn(connection_);
    }

    // The record tables a factory reset empties, in the order it empties them.
    static std::span<const std::string_view> record_tables();
    // Empties every record table in one transaction, so the store is either
    // intact or empty; the number of rows deleted. The settings file and the
    // files beside the database are not touched.
    DbResult<std::int64_t> delete_all_records();

    // --- the record families ---
    // Each family's calls are a class of its own, declared beside its source
    // (storage/store_meta.h, storage/store_messages.h, ...): include the
    // families a file uses and call, say, store.moments().list_moments(...).
    MetaStore meta();
    MessageStore messages();
    NoteStore notes();
    EventStore events();
    MoneyStore money();
    ProfileStore profile();
    PlanStore plans();
    LedgerStore ledgers();
    PromiseStore promises();
    GoalStore goals();
    UserEventStore user_events();
    MomentStore moments();
    FaceStore faces();
    AssetStore assets();
    JobStore jobs();
    ExpressionStore expression();
    TripStore trips();
    EmbeddingStore embeddings();
    MemorySearchStore memory_search();
    DistillStore distill();
    ChatCommandStore chat_commands();

private:
    friend class detail::StoreFamily;
    friend class ProfileStore;  // its reads split over readers_

    Store(std::filesystem::path db_path, sql::Connection connection)
        : db_path_(std::move(db_path)), connection_(std::move(connection)) {
        note_profile_write();
    }

    // Moves profile_version() to a number no Store of the process had.
    void note_profile_write();

    void start_integrity_check(sql::Connection check);
    void open_readers(std::span<const std::uint8_t, kDbKeyLength> key);
    void run_integrity_check(sql::Connection check);
    void report_damage(const std::string& detail);

    const std::filesystem::path db_path_;
    std::mutex mutex_;  // guards connection_
    sql::Connection connection_;
    bool opened_ = false;  // Store::open finished; set once, before the Store is shared
    std::atomic<bool> damaged_{false};
    std::atomic<std::uint64_t> profile_version_{0};

    // Read-only connections, keyed at open, for a read split over threads.
    // Lock order: readers_mutex_, then mutex_.
    std::mutex readers_mutex_;  // guards readers_
    std::vector<sql::Connection> readers_;

    // Lock order: mutex_, then check_mutex_.
    std::mutex check_mutex_;  // guards the five below
    std::condition_variable check_done_;
    sqlite3* check_handle_ = nullptr;  // while the check runs, for sqlite3_interrupt
    bool check_finished_ = false;
    std::optional<StoreOpenError> damage_;
    std::function<void(const StoreOpenError&)> on_damage_;
    std::thread checker_;  // joined by the destructor
};

}  // namespace orvane::storage
