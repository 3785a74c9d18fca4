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
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/key_store.h"
#include "storage/db_error.h"
#include "storage/dbmigrate.h"
#include "storage/records/day_plans.h"
#include "storage/records/events.h"
#include "storage/records/goals.h"
#include "storage/records/messages.h"
#include "storage/records/money.h"
#include "storage/records/profile.h"
#include "storage/records/promises.h"
#include "storage/records/trips.h"
#include "storage/sql.h"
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
    // The pairs whose key begins with exactly `prefix`, by key ascending.
    std::expected<std::vector<std::pair<std::string, std::string>>, DbError> scan_meta_prefix(
        std::string_view prefix);

    // --- sessions and messages (store_messages.cpp) ---
    // A message's persona is the persona of its session. "Now" is
    // util::now_secs(). An empty image text stands for "no picture".

    // The persona's open session: among those without ended_at, the highest id.
    DbResult<std::optional<std::int64_t>> open_session_id(std::string_view persona_id);
    // The open session, or a new one started now; never two open at once.
    DbResult<std::int64_t> current_session_id(std::string_view persona_id);
    // Sets ended_at to now while the session is open; otherwise changes nothing.
    DbResult<void> end_session(std::int64_t session_id);

    // The one writer of messages; returns the new id. Neither the session nor
    // the role, channel and kind texts are checked.
    DbResult<std::int64_t> insert_message(std::int64_t session_id, std::string_view role,
                                          std::string_view content, std::string_view image,
                                          std::string_view channel, std::string_view kind,
                                          std::string_view extra, std::int64_t created_at);
    DbResult<std::int64_t> insert_assistant_inperson(std::int64_t session_id, std::string_view content);
    DbResult<std::int64_t> insert_assistant_wechat(std::int64_t session_id, std::string_view content);
    DbResult<std::int64_t> insert_wechat_message(std::int64_t session_id, std::string_view role,
                                                 std::string_view content, std::string_view kind,
                                                 std::string_view extra);
    DbResult<std::int64_t> insert_wechat_image(std::int64_t session_id, std::string_view role,
                                               std::string_view content, std::string_view image);
    DbResult<std::int64_t> insert_user_wechat_image(std::int64_t session_id, std::string_view content,
                                                    std::string_view image, std::string_view extra);
    DbResult<std::int64_t> insert_assistant_note(std::int64_t session_id, std::string_view content,
                                                 std::string_view kind, std::string_view extra);

    // Fails with the no-row error for an unknown id.
    DbResult<StoredMessage> get_message(std::int64_t message_id);
    DbResult<void> delete_message(std::int64_t message_id);
    DbResult<void> set_message_extra(std::int64_t message_id, std::string_view extra);
    // Oldest first: created_at, then id.
    DbResult<std::vector<StoredMessage>> session_messages(std::int64_t session_id);
    // Every session and channel of the persona, created_at >= since, oldest first.
    DbResult<std::vector<StoredMessage>> messages_since(std::string_view persona_id, std::int64_t since);
    // The character's texts of every channel, created_at >= since, newest first.
    DbResult<std::vector<std::string>> assistant_texts_since(std::string_view persona_id, std::int64_t since);
    // The user's wechat messages since then; 0 when the query fails.
    std::int64_t count_user_wechat_since(std::string_view persona_id, std::int64_t since);
    DbResult<std::int64_t> count_wechat_messages(std::string_view persona_id);
    // 0 for a session without messages.
    DbResult<std::int64_t> max_message_id(std::int64_t session_id);
    DbResult<std::optional<std::int64_t>> last_message_at(std::int64_t session_id, std::string_view role);
    // The earliest message on any channel but "inperson".
    DbResult<std::optional<std::int64_t>> first_chat_message_at(std::string_view persona_id);
    // One entry per persona: its highest-id message outside "inperson".
    DbResult<std::vector<PersonaLastMessage>> latest_message_per_persona();

    // The one-time import of the legacy memory file: history into the open
    // session, facts into impressions. One transaction, and the meta marker
    // kLegacyImportMetaKey in the same one, so a failure leaves nothing
    // imported and a later call after success writes nothing.
    DbResult<TranscriptImport> import_transcript(std::string_view persona_id,
                                                 std::span<const nlohmann::json> history,
                                                 std::span<const std::string> facts);

    // --- start-up clean-up of history labels (history_cleanup.cpp) ---

    // Strips imitated transcript labels and bracketed asides from the
    // character's stored texts (never the user's); returns the rows rewritten.
    // Never fails: a failed read ends the pass, a failed update skips the row.
    std::size_t clean_history_labels();

    // --- events (store_events.cpp) ---

    // Inserts an event with meta_json empty and created_at now; returns its id.
    DbResult<std::int64_t> add_event(std::string_view persona_id, std::string_view kind,
                                     std::string_view content, std::optional<std::int64_t> ref_id,
                                     std::int16_t delta_mood);
    // The persona's newest events first, at most `limit`.
    DbResult<std::vector<EventRecord>> recent_events(std::string_view persona_id, std::size_t limit);

    // --- accounts, ledger and works (store_money.cpp) ---

    // Books one movement in one transaction: the balance changes by the amount
    // (added for direction "in", subtracted for any other text) and the ledger
    // row records the new balance; both land or neither does.
    DbResult<LedgerBooking> apply_ledger_entry(std::string_view persona_id, std::string_view direction,
                                               std::string_view category, std::int64_t amount_cents,
                                               std::string_view note, std::optional<std::int64_t> ref_id);
    // None without an account and when the read fails.
    std::optional<std::int64_t> get_balance(std::string_view persona_id);
    DbResult<std::vector<LedgerEntry>> recent_ledger(std::string_view persona_id, std::size_t limit);
    // Sum of the direction's amounts with from <= created_at < to.
    DbResult<std::int64_t> ledger_sum(std::string_view persona_id, std::string_view direction,
                                      std::int64_t from, std::int64_t to);
    // None when balance and ledger agree or there is no account.
    DbResult<std::optional<LedgerMismatch>> check_ledger_balance(std::string_view persona_id);
    DbResult<std::optional<Work>> get_work(std::int64_t work_id);
    // The most recently updated work that is neither "done" nor "gifted".
    DbResult<std::optional<Work>> current_work(std::string_view persona_id);
    // Done works of every persona with a final payment due at or before t.
    DbResult<std::vector<Work>> works_final_due(std::int64_t t);
    DbResult<void> set_work_final_payment(std::int64_t work_id, std::int64_t pending_final_cents,
                                          std::optional<std::int64_t> final_due_at);

    // --- user profile and impressions (store_profile.cpp) ---

    // Both owners, ascending id.
    DbResult<std::vector<UserProfileItem>> list_user_profile(std::string_view persona_id);
    DbResult<std::vector<UserProfileItem>> list_user_profile_of(std::string_view persona_id,
                                                                std::string_view owner);
    DbResult<bool> user_profile_is_empty(std::string_view persona_id);
    // Records a sentence about the user under a category: reinforces the first
    // near-duplicate item of that category or inserts a new one.
    DbResult<void> reinforce_user_profile(std::string_view persona_id, std::string_view category,
                                          std::string_view content, bool core);
    DbResult<std::vector<Impression>> list_impressions(std::string_view persona_id);
    // Gives the impressions without a persona to this one; returns the count.
    DbResult<std::int64_t> claim_orphan_impressions(std::string_view persona_id);
    // Drops decayed impressions and moves the others into the profile;
    // returns the number moved.
    DbResult<std::int64_t> migrate_impressions_to_profile(std::string_view persona_id);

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

// Whether the character has read the message: her own, in-person and "say"
// messages always; notes and chat messages up to the persona's watermark in
// meta "note_read_{}" / "chat_read_{}" (missing or unreadable counts as 0).
bool is_message_read(Store& store, std::string_view persona_id, const StoredMessage& message);

}  // namespace orvane::storage
