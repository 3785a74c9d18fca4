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
#include "storage/records/assets.h"
#include "storage/records/day_plans.h"
#include "storage/records/events.h"
#include "storage/records/faces.h"
#include "storage/records/goals.h"
#include "storage/records/jobs.h"
#include "storage/records/messages.h"
#include "storage/records/moments.h"
#include "storage/records/money.h"
#include "storage/records/profile.h"
#include "storage/records/promises.h"
#include "storage/records/trips.h"
#include "storage/records/user_events.h"
#include "storage/sql.h"
#include "util/clock.h"
#include "util/local_dates.h"
#include "util/result.h"

namespace orvane::storage {

inline constexpr std::string_view kDbFileName = "memory.db";

struct StoreOpenError {
    // In this order; the codes are db_open_error_kind's. The last five are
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
    };
    Kind kind = Kind::Sqlite;
    std::string path;  // the database path through redact_for_log (KeyRejected, MigrationFailed, CantOpen,
                       // and the last five)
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

    // --- persistent job queue (store_jobs.cpp) ---
    // "Now" is util::now_secs() read inside each call unless a parameter
    // says otherwise. Error texts are stored cut to their first 500
    // characters. requeue, cancel and finish overwrite whatever status the
    // row holds.

    // Queues a job, or merges it into the pending job holding the same
    // non-empty key: that row keeps the earlier due time and its payload when
    // the new one is empty. Returns the id of the row that stands for the job.
    DbResult<std::int64_t> enqueue_job(std::string_view job_type, std::string_view persona_id,
                                       std::int64_t trigger_at, std::string_view payload,
                                       std::string_view dedup_key);
    // Pending again, due delay_secs from now. When a pending row has taken the
    // job's key meanwhile, the job is cancelled instead (logged) and that
    // second update's outcome is returned.
    DbResult<void> requeue_job(std::int64_t id, std::string_view error, std::int64_t delay_secs);
    DbResult<void> cancel_job(std::int64_t id, std::string_view error);
    // Whether a job with this de-duplication key is pending or running.
    DbResult<bool> job_key_active(std::string_view dedup_key);
    // Done, last_error emptied.
    DbResult<void> finish_job(std::int64_t id);
    // The due time of the pending job holding the key; none for an empty key,
    // no such job, or a failed read.
    std::optional<std::int64_t> pending_job_trigger_at(std::string_view dedup_key);
    DbResult<std::optional<AsyncJob>> get_job(std::int64_t id);
    // In one transaction: the pending rows due at `now`, earliest first, at
    // most `limit`, each marked running with one more attempt. The rows come
    // back as read before the claim (attempts one less than stored).
    DbResult<std::vector<AsyncJob>> claim_due_jobs(std::int64_t now, std::size_t limit);
    // Running rows silent since now - 1,800 s: given up at three claims, else
    // pending again a minute later, at most one per key (the newest); the rest
    // and those whose key a pending row holds are cancelled. A put-back that
    // fails is logged and the others go on. Fails only when the give-up fails.
    DbResult<StaleJobSweep> sweep_stale_jobs(std::int64_t now);
    // Start-up repair of every running row left by an earlier run: pending
    // again at now + 30 s, with the same key rules as the sweep. Fails only
    // when the running rows cannot be read.
    DbResult<InterruptedJobRepair> repair_interrupted_jobs(std::int64_t now);
    // Done and cancelled rows with updated_at < cutoff; returns the count.
    DbResult<std::int64_t> delete_finished_jobs_before(std::int64_t cutoff);
    // Events of every persona and kind with created_at < cutoff.
    DbResult<std::int64_t> delete_events_before(std::int64_t cutoff);
    // Circle memories last reinforced before high_cutoff (importance "high")
    // or before other_cutoff (any other importance).
    DbResult<std::int64_t> prune_circle_memories(std::int64_t high_cutoff, std::int64_t other_cutoff);
    // Folds each persona's "chat_reply" events older than `cutoff` into one
    // event per local date and half-day (two or more events make a group);
    // each group's delete and insert is one transaction. A failure ends the
    // fold there; groups already folded stay folded.
    ReplyFold fold_reply_events(std::int64_t cutoff);

    // --- moments, likes and comments (store_moments.cpp) ---

    // Inserts a moment dated now. A persona other than "user" gets at most two
    // "public" moments per local day: a third fails with InvalidQuery
    // "今天朋友圈已满两条" and inserts nothing.
    DbResult<std::int64_t> add_moment(std::string_view persona_id, std::string_view kind,
                                      std::string_view content, std::string_view source_intent,
                                      std::string_view image, std::string_view visibility,
                                      std::string_view visible_to);
    // Inserts a generated public moment ("breath" or "echo") dated created_at
    // with its text embedding, once per key; none (nothing written) when the
    // key was used before, the moment's local day already holds two public
    // moments of the persona, or it repeats one of the persona's moments from
    // created_at - 7 days on (same letters and digits, or cosine >= 0.92).
    // Input that is not a valid generated moment fails with InvalidQuery
    // "朋友圈生成结果缺少有效正文、图片、时间或幂等标识".
    DbResult<std::optional<std::int64_t>> add_generated_moment(
        std::string_view persona_id, std::string_view kind, std::string_view content,
        std::string_view source_intent, std::string_view image, std::int64_t created_at, std::string_view key,
        std::span<const float> embedding);
    DbResult<std::optional<Moment>> get_moment(std::int64_t id);
    // Newest first (created_at, then id); with before_id, only the moments
    // after that one in this order (none when it does not exist).
    DbResult<std::vector<Moment>> list_moments(std::int64_t limit, std::optional<std::int64_t> before_id,
                                               std::optional<std::string_view> persona_id);
    // Adds the author's like and raises the counter in one transaction; false
    // when the author liked the moment already. A moment that does not exist
    // is refused with InvalidQuery.
    DbResult<bool> like_moment(std::int64_t moment_id, std::string_view author);
    // Authors, earliest like first.
    DbResult<std::vector<std::string>> moment_likers(std::int64_t moment_id);
    // Inserts a comment dated now; a moment that does not exist is refused
    // with InvalidQuery.
    DbResult<std::int64_t> add_moment_comment(std::int64_t moment_id, std::string_view author,
                                              std::string_view content, std::string_view reply_to);
    // Earliest first.
    DbResult<std::vector<MomentComment>> list_moment_comments(std::int64_t moment_id);
    // Whether a generated moment was stored under this key.
    DbResult<bool> moment_generated_exists(std::string_view key);
    // Gives every moment without a persona to this one; the number changed.
    DbResult<std::int64_t> claim_orphan_moments(std::string_view persona_id);
    // Removes the author's like and lowers the counter (never below 0) in one
    // transaction; false when there was no like.
    DbResult<bool> unlike_moment(std::int64_t moment_id, std::string_view author);
    // Deletes the moment with its likes and comments in one transaction and
    // gives its comma-joined image list ("" when it had none); none when the
    // moment does not exist (nothing deleted).
    DbResult<std::optional<std::string>> delete_moment(std::int64_t moment_id);
    // The persona's public moments of the local day that contains `t`.
    DbResult<std::int64_t> public_moments_on_day(std::string_view persona_id, std::int64_t t);
    // The persona's own moment texts since then, newest first (then highest
    // id), at most `limit`.
    DbResult<std::vector<std::string>> moment_texts_since(std::string_view persona_id, std::int64_t since,
                                                          std::size_t limit);

    // --- face gallery (store_faces.cpp) ---

    // In storage order.
    DbResult<std::vector<FaceEntry>> list_faces();
    DbResult<std::optional<FaceEntry>> get_face(std::string_view identity_key);
    // A new identity with one sample; an existing key fails with the
    // constraint error and changes nothing.
    DbResult<void> insert_face(std::string_view identity_key, std::string_view display_name,
                               std::string_view relation, std::span<const float> embedding);
    // Folds one sample into the identity's running mean, read and written in
    // one immediate transaction. Refused with InvalidQuery for an unknown key
    // and for a sample that is empty or of another length.
    DbResult<void> reinforce_face(std::string_view identity_key, std::span<const float> embedding);
    // An unknown key changes nothing and is no failure.
    DbResult<void> set_face_relation(std::string_view identity_key, std::string_view relation);

    // --- assets (store_assets.cpp) ---

    // The asset with this id, else, for "asset_x", the one named "x", and for
    // "msg_x", "moment_x" or "avatar_x", the one named "asset_" + id.
    DbResult<std::optional<Asset>> get_asset(std::string_view id);
    // Inserts the asset, or, for an id already stored, replaces its persona,
    // kind, file, type, size and caption while its source, source id and
    // created_at stay those of the first write. One transaction.
    DbResult<void> upsert_asset(const Asset& asset);

    // The record tables a factory reset empties, in the order it empties them.
    static std::span<const std::string_view> record_tables();
    // Empties every record table in one transaction, so the store is either
    // intact or empty; the number of rows deleted. The settings file and the
    // files beside the database are not touched.
    DbResult<std::int64_t> delete_all_records();

    // --- the record families ---
    // Each family's calls are a class of its own, declared beside its source
    // (storage/store_meta.h, storage/store_messages.h, ...): include the
    // families a file uses and call, say, store.meta().get_meta(...).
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
