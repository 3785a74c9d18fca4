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
#include "storage/day_plan.h"
#include "storage/db_error.h"
#include "storage/dbmigrate.h"
#include "storage/goal.h"
#include "storage/promise.h"
#include "storage/sql.h"
#include "storage/trip.h"
#include "util/textutil.h"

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

    // --- trips and activity runs (store_trips.cpp) ---

    // Inserts a trip as given (status stored unchanged), created now; its id.
    DbResult<std::int64_t> add_trip(std::string_view persona_id, std::string_view destination,
                                    std::string_view note, std::int64_t start_at, std::int64_t end_at,
                                    std::string_view status);
    // The persona's "active" trip with start_at <= t < end_at; of several, the
    // one that started last.
    DbResult<std::optional<Trip>> active_trip_at(std::string_view persona_id, std::int64_t t);
    // The persona's "pending" trip that starts first.
    DbResult<std::optional<Trip>> next_pending_trip(std::string_view persona_id);
    // Replaces end time and note, whatever the trip's status.
    DbResult<void> update_trip_end(std::int64_t id, std::int64_t end_at, std::string_view note);
    // Per class, the rounded minutes of the persona's runs that started at or
    // after `since` and end after their start; largest first.
    DbResult<std::vector<ActivityMinutes>> activity_minutes_by_class(std::string_view persona_id,
                                                                     std::int64_t since);

    // --- promises and timers (store_promises.cpp) ---

    // Books a promise due within the window (now, now + 730 days]; refuses a
    // duplicate with SQLITE_CONSTRAINT and the "[promise/dup]" notice, and a
    // time outside the window with InvalidQuery. Records "promise_made".
    DbResult<std::int64_t> add_promise(std::string_view persona_id, std::int64_t trigger_at,
                                       std::string_view text, std::string_view source_channel,
                                       std::string_view source_context, std::string_view repeat);
    // A goal's reminder: as add_promise, without the duplicate rule, on "wechat".
    DbResult<std::int64_t> add_goal_promise(std::string_view persona_id, std::int64_t trigger_at,
                                            std::string_view text, std::string_view source_context,
                                            std::string_view repeat, std::int64_t goal_id,
                                            std::string_view fallback_text);
    // Marks a pending promise done, books the next occurrence of a repeating
    // one and records "promise_kept", all in one transaction: when any of it
    // fails nothing changes and the failure is reported. A promise that is not
    // pending is left alone (success).
    DbResult<void> fire_promise(std::int64_t id);
    // Cancelled with fired_at now, whatever the status was.
    DbResult<void> cancel_promise(std::int64_t id);
    // Pending, due after now, earliest first.
    DbResult<std::vector<Promise>> upcoming_promises(std::string_view persona_id, std::int64_t limit);
    // Done and fired after now - within, latest fired first.
    DbResult<std::vector<Promise>> recently_fired_promises(std::string_view persona_id, std::int64_t within,
                                                           std::int64_t limit);

    // --- goals and check-ins (store_goals.cpp) ---

    // Any persona, any status; none when there is no such goal.
    DbResult<std::optional<Goal>> get_goal(std::int64_t id);
    // The persona's active goals, oldest first.
    DbResult<std::vector<Goal>> active_goals(std::string_view persona_id);
    // A whole number names the persona's goal of that id (any status);
    // otherwise, or when there is none, the active goal whose title is the
    // key, else the oldest whose title contains it (wildcards taken literally).
    DbResult<std::optional<Goal>> find_goal(std::string_view persona_id, std::string_view key);
    DbResult<void> set_goal_woke_day(std::int64_t goal_id, GoalWokeDay which, std::string_view day,
                                     std::int64_t now);
    // Whether anyone checked in on the goal on that day ("%Y-%m-%d").
    DbResult<bool> has_goal_checkin(std::int64_t goal_id, std::string_view day);
    // Check-ins on or after since_day, latest day first, then latest recorded.
    DbResult<std::vector<GoalCheckin>> goal_checkins_since(std::int64_t goal_id, std::string_view since_day);
    // Consecutive checked-in days up to `day` (or up to the day before, while
    // `day` has none yet), at most 400. Locks only inside the check-in query.
    DbResult<int> goal_streak(std::int64_t goal_id, const util::CalendarDate& day);

    // --- day plans (store_plans.cpp) ---

    // None for no row, a failed query and an unreadable plan alike.
    std::optional<std::vector<Intent>> get_schedule_day(std::string_view persona_id, std::string_view day);
    // Replaces the day's plan, keeping the row's id and created_at; a new row
    // is created now.
    DbResult<void> upsert_schedule_day(std::string_view persona_id, std::string_view day,
                                       const std::vector<Intent>& plan);
    // No plan to delete is no failure.
    DbResult<void> delete_schedule_day(std::string_view persona_id, std::string_view day);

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
