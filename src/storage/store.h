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
#include "storage/asset.h"
#include "storage/circle_memory.h"
#include "storage/db_error.h"
#include "storage/dbmigrate.h"
#include "storage/face_entry.h"
#include "storage/moment.h"
#include "storage/scenario_anchor.h"
#include "storage/setback.h"
#include "storage/sql.h"
#include "storage/user_event.h"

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

    // --- user events, scenario anchors and setbacks (store_user_events.cpp) ---

    // The persona's "open" and "asked" events: open first, then high
    // importance, then dated ones by event_at, undated ones by updated_at,
    // then newest id.
    DbResult<std::vector<UserEvent>> open_user_events(std::string_view persona_id);
    // Updates the persona's active anchor of this kind (mentions + 1) or
    // inserts one; returns its id. Refused with InvalidQuery, writing nothing,
    // for a kind or confidence outside the vocabulary, a blank title or
    // evidence, or a new anchor while MAX_ACTIVE_ANCHORS are active.
    DbResult<std::int64_t> upsert_scenario_anchor(std::string_view persona_id, std::string_view kind,
                                                  std::string_view title,
                                                  std::optional<std::int64_t> anchor_at,
                                                  std::string_view confidence, std::string_view evidence,
                                                  std::string_view note, std::int64_t now);
    // Ends the anchor if it is active, whoever's it is; true when it was.
    DbResult<bool> end_scenario_anchor(std::int64_t id, std::int64_t now);
    // Most recently updated first, then newest id.
    DbResult<std::vector<ScenarioAnchor>> active_scenario_anchors(std::string_view persona_id);
    // Of the persona's setbacks with until > now, the newest row.
    DbResult<std::optional<Setback>> active_setback(std::string_view persona_id, std::int64_t now);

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
