#include "storage/schema.h"

#include <spdlog/spdlog.h>

#include <array>

#include "storage/store.h"
#include "storage/store_meta.h"
#include "storage/vector_blob.h"
#include "util/result.h"
#include "util/textutil.h"

namespace orvane::storage {

namespace {

// Columns that older versions lacked are appended by the migration steps
// instead of the CREATE statements (moments.visible_to/embedding,
// moment_comments.reply_to, promises.goal_id/fallback_text), so a new
// database has the same column order as a migrated one.
const std::string kSchema = R"sql(
CREATE TABLE IF NOT EXISTS sessions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    persona_id TEXT,
    started_at INTEGER NOT NULL,
    ended_at INTEGER
);
CREATE TABLE IF NOT EXISTS messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id INTEGER,
    role TEXT NOT NULL,
    content TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    embedding BLOB,
    image TEXT NOT NULL DEFAULT '',
    channel TEXT NOT NULL DEFAULT 'wechat',
    kind TEXT NOT NULL DEFAULT 'text',
    extra TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_messages_created ON messages(created_at);
CREATE TABLE IF NOT EXISTS summaries (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id INTEGER,
    content TEXT NOT NULL,
    created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS impressions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    persona_id TEXT NOT NULL DEFAULT '',
    text TEXT NOT NULL,
    strength REAL NOT NULL,
    mentions INTEGER NOT NULL,
    created_at INTEGER NOT NULL,
    last_reinforced INTEGER NOT NULL,
    valence REAL,
    UNIQUE(persona_id, text)
);
CREATE TABLE IF NOT EXISTS moments (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    persona_id TEXT NOT NULL DEFAULT '',
    kind TEXT,
    content TEXT NOT NULL,
    source_intent TEXT,
    created_at INTEGER NOT NULL,
    likes INTEGER NOT NULL DEFAULT 0,
    image TEXT NOT NULL DEFAULT '',
    visibility TEXT NOT NULL DEFAULT 'public'
);
CREATE TABLE IF NOT EXISTS moment_comments (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    moment_id INTEGER NOT NULL,
    author TEXT NOT NULL,
    content TEXT NOT NULL,
    created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS moment_likes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    moment_id INTEGER NOT NULL,
    author TEXT NOT NULL,
    created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS schedule_days (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    persona_id TEXT NOT NULL,
    day TEXT NOT NULL,
    plan_json TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    UNIQUE(persona_id, day)
);
CREATE TABLE IF NOT EXISTS conversation_blocks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    persona_id TEXT NOT NULL,
    last_msg_id INTEGER NOT NULL,
    content TEXT NOT NULL,
    created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS user_profile (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    persona_id TEXT NOT NULL DEFAULT '',
    owner TEXT NOT NULL DEFAULT 'user',
    category TEXT NOT NULL DEFAULT '基本情况',
    content TEXT NOT NULL,
    topic_key TEXT NOT NULL DEFAULT '',
    strength REAL NOT NULL,
    mentions INTEGER NOT NULL,
    core INTEGER NOT NULL DEFAULT 0,
    tier INTEGER NOT NULL DEFAULT 1,
    created_at INTEGER NOT NULL,
    last_reinforced INTEGER NOT NULL,
    valence REAL,
    UNIQUE(persona_id, owner, category, content)
);
CREATE TABLE IF NOT EXISTS fact_vectors (
    model TEXT NOT NULL,
    text TEXT NOT NULL,
    vector BLOB NOT NULL,
    half INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (model, text)
);
CREATE TABLE IF NOT EXISTS trips (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    persona_id TEXT NOT NULL,
    destination TEXT NOT NULL,
    note TEXT,
    start_at INTEGER NOT NULL,
    end_at INTEGER NOT NULL,
    created_at INTEGER NOT NULL,
    status TEXT NOT NULL DEFAULT 'active',
    post_trip_recovery_days INTEGER NOT NULL DEFAULT -1
);
CREATE TABLE IF NOT EXISTS promises (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    persona_id TEXT NOT NULL,
    trigger_at INTEGER NOT NULL,
    text TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    created_at INTEGER NOT NULL,
    fired_at INTEGER NOT NULL DEFAULT 0,
    source_channel TEXT NOT NULL DEFAULT 'wechat',
    source_context TEXT NOT NULL DEFAULT '',
    repeat TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_promises_due ON promises(status, trigger_at);
CREATE TABLE IF NOT EXISTS goals (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    persona_id TEXT NOT NULL,
    title TEXT NOT NULL,
    kind TEXT NOT NULL DEFAULT 'custom',
    note TEXT NOT NULL DEFAULT '',
    target_at INTEGER,
    checkin_min INTEGER NOT NULL DEFAULT -1,
    status TEXT NOT NULL DEFAULT 'active',
    last_target_woke_day TEXT NOT NULL DEFAULT '',
    last_streak_woke_day TEXT NOT NULL DEFAULT '',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_goals_active ON goals(persona_id, status);
CREATE TABLE IF NOT EXISTS goal_checkins (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    goal_id INTEGER NOT NULL,
    persona_id TEXT NOT NULL,
    day TEXT NOT NULL,
    who TEXT NOT NULL DEFAULT 'both',
    content TEXT NOT NULL DEFAULT '',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    UNIQUE(goal_id, day, who)
);
CREATE INDEX IF NOT EXISTS idx_goal_checkins_goal ON goal_checkins(goal_id, day);
CREATE TABLE IF NOT EXISTS async_jobs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    job_type TEXT NOT NULL,
    persona_id TEXT NOT NULL DEFAULT '',
    trigger_at INTEGER NOT NULL,
    payload TEXT NOT NULL DEFAULT '',
    dedup_key TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'pending',
    attempts INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    last_error TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_async_jobs_due ON async_jobs(status, trigger_at);
CREATE UNIQUE INDEX IF NOT EXISTS idx_async_jobs_dedup ON async_jobs(dedup_key)
    WHERE dedup_key != '' AND status = 'pending';
CREATE TABLE IF NOT EXISTS assets (
    asset_id TEXT PRIMARY KEY,
    persona_id TEXT NOT NULL DEFAULT '',
    kind TEXT NOT NULL DEFAULT 'image',
    file_name TEXT NOT NULL DEFAULT '',
    mime TEXT NOT NULL DEFAULT '',
    byte_size INTEGER NOT NULL DEFAULT 0,
    source TEXT NOT NULL DEFAULT '',
    source_id INTEGER NOT NULL DEFAULT 0,
    caption TEXT NOT NULL DEFAULT '',
    created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_assets_persona_created ON assets(persona_id, created_at);
CREATE TABLE IF NOT EXISTS meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    persona_id TEXT NOT NULL DEFAULT '',
    kind TEXT NOT NULL,
    content TEXT NOT NULL DEFAULT '',
    meta_json TEXT NOT NULL DEFAULT '',
    ref_id INTEGER,
    delta_mood SMALLINT NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_events_persona_created ON events(persona_id, created_at);
CREATE TABLE IF NOT EXISTS accounts (
    persona_id TEXT PRIMARY KEY,
    balance_cents INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS ledger (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    persona_id TEXT NOT NULL,
    direction TEXT NOT NULL,
    category TEXT NOT NULL,
    amount_cents INTEGER NOT NULL,
    note TEXT DEFAULT '',
    ref_id INTEGER,
    balance_after INTEGER NOT NULL,
    created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_ledger_persona ON ledger(persona_id, created_at DESC);
CREATE TABLE IF NOT EXISTS works (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    persona_id TEXT NOT NULL,
    name TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'sketching',
    blocker TEXT DEFAULT '',
    pending_final_cents INTEGER NOT NULL DEFAULT 0,
    final_due_at INTEGER,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_works_persona ON works(persona_id, updated_at DESC);
CREATE TABLE IF NOT EXISTS conditions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    persona_id TEXT NOT NULL,
    text TEXT NOT NULL,
    cond_kind TEXT NOT NULL DEFAULT 'work_done',
    cond_ref INTEGER,
    status TEXT NOT NULL DEFAULT 'pending',
    timeout_at INTEGER NOT NULL,
    created_at INTEGER NOT NULL,
    fired_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_conditions_persona ON conditions(persona_id, status);
CREATE TABLE IF NOT EXISTS face_gallery (
    identity_key TEXT PRIMARY KEY,
    display_name TEXT NOT NULL DEFAULT '',
    relation TEXT NOT NULL DEFAULT '',
    embedding BLOB NOT NULL,
    samples INTEGER NOT NULL DEFAULT 1,
    thumb BLOB,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS circle_memories (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    source TEXT NOT NULL DEFAULT 'distill',
    persona_id TEXT NOT NULL DEFAULT '',
    content TEXT NOT NULL,
    importance TEXT NOT NULL DEFAULT 'mid',
    created_at INTEGER NOT NULL,
    last_reinforced INTEGER NOT NULL,
    UNIQUE(source, persona_id, content)
);
CREATE INDEX IF NOT EXISTS idx_circle_memories_reinforced ON circle_memories(last_reinforced);
CREATE TABLE IF NOT EXISTS user_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    persona_id TEXT NOT NULL,
    content TEXT NOT NULL,
    event_at INTEGER,
    importance TEXT NOT NULL DEFAULT 'normal',
    status TEXT NOT NULL DEFAULT 'open',
    asked_at INTEGER NOT NULL DEFAULT 0,
    last_woke_at INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_user_events_status ON user_events(persona_id, status);
CREATE TABLE IF NOT EXISTS scenario_anchors (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    persona_id TEXT NOT NULL,
    kind TEXT NOT NULL,
    title TEXT NOT NULL,
    anchor_at INTEGER,
    confidence TEXT NOT NULL DEFAULT 'hypothesis',
    verified INTEGER NOT NULL DEFAULT 0,
    status TEXT NOT NULL DEFAULT 'active',
    ended_at INTEGER,
    evidence TEXT NOT NULL,
    note TEXT,
    mentions INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_scenario_anchors_active ON scenario_anchors(persona_id, status, updated_at DESC);
CREATE TABLE IF NOT EXISTS setback_state (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    persona_id TEXT NOT NULL,
    summary TEXT NOT NULL,
    started_at INTEGER NOT NULL,
    until INTEGER NOT NULL,
    created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_setback_persona ON setback_state(persona_id, until);
CREATE TABLE IF NOT EXISTS ta_activity_runs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    persona_id TEXT NOT NULL,
    class TEXT NOT NULL,
    started_at INTEGER NOT NULL,
    ended_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_ta_activity_runs_persona ON ta_activity_runs(persona_id, started_at);
CREATE TABLE IF NOT EXISTS expression_baseline (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    persona_id TEXT NOT NULL,
    ts INTEGER NOT NULL,
    channel TEXT NOT NULL,
    intent TEXT NOT NULL,
    replied_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_expr_baseline_persona ON expression_baseline(persona_id, ts);
)sql";

// Steps 1 to 23, before the moments repair.
constexpr std::array<std::string_view, 23> kLeadingSteps = {
    "ALTER TABLE face_gallery ADD COLUMN relation TEXT NOT NULL DEFAULT ''",
    "UPDATE face_gallery SET thumb = NULL WHERE thumb IS NOT NULL",
    "ALTER TABLE trips ADD COLUMN status TEXT NOT NULL DEFAULT 'active'",
    "ALTER TABLE moments ADD COLUMN persona_id TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE moments ADD COLUMN image TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE moments ADD COLUMN visibility TEXT NOT NULL DEFAULT 'public'",
    "ALTER TABLE moments ADD COLUMN visible_to TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE moments ADD COLUMN embedding BLOB",
    "ALTER TABLE moment_comments ADD COLUMN reply_to TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE messages ADD COLUMN image TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE promises ADD COLUMN repeat TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE messages ADD COLUMN channel TEXT NOT NULL DEFAULT 'wechat'",
    "ALTER TABLE messages ADD COLUMN kind TEXT NOT NULL DEFAULT 'text'",
    "ALTER TABLE messages ADD COLUMN extra TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE promises ADD COLUMN source_channel TEXT NOT NULL DEFAULT 'wechat'",
    "ALTER TABLE promises ADD COLUMN source_context TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE promises ADD COLUMN goal_id INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE promises ADD COLUMN fallback_text TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE user_profile ADD COLUMN owner TEXT NOT NULL DEFAULT 'user'",
    "ALTER TABLE user_profile ADD COLUMN tier INTEGER NOT NULL DEFAULT 1",
    "ALTER TABLE user_profile ADD COLUMN topic_key TEXT NOT NULL DEFAULT ''",
    "UPDATE user_profile SET tier = 3 WHERE core = 1 AND tier = 1",
    "UPDATE user_profile SET owner = 'user' WHERE owner = 'character' AND category = '我们的关系'",
};

constexpr std::string_view kMomentsRepair = R"sql(UPDATE moments
    SET content = source_intent, source_intent = '对话触动'
    WHERE kind = 'activity' AND content = '对话触动'
      AND COALESCE(source_intent, '') != ''
      AND COALESCE(source_intent, '') != '对话触动')sql";

// Runs in one transaction: a failure leaves the old table as it was, and the
// copy skips rows that would collide under the new unique key instead of
// aborting, so a later start can always finish it.
const std::string kImpressionsRebuild = R"sql(
BEGIN IMMEDIATE;
ALTER TABLE impressions RENAME TO impressions_legacy;
CREATE TABLE impressions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    persona_id TEXT NOT NULL DEFAULT '',
    text TEXT NOT NULL,
    strength REAL NOT NULL,
    mentions INTEGER NOT NULL,
    created_at INTEGER NOT NULL,
    last_reinforced INTEGER NOT NULL,
    UNIQUE(persona_id, text)
);
INSERT OR IGNORE INTO impressions (persona_id, text, strength, mentions, created_at, last_reinforced)
    SELECT '', text, strength, mentions, created_at, last_reinforced FROM impressions_legacy;
DROP TABLE impressions_legacy;
COMMIT;
)sql";

// The two message repairs cover the ids in (?1, ?2]: those above the marker
// kRepairedMessageKey, up to the highest id when they run. Message ids are
// never reused and nothing else changes a stored message's channel or kind,
// so older rows were repaired by an earlier start and a start costs what was
// added since, with the rows of a full pass.
constexpr std::string_view kRepairedMessageKey = "repaired_message_id";

constexpr std::string_view kNoteChannelFix =
    "UPDATE messages SET channel = 'note' WHERE id > ?1 AND id <= ?2 AND channel = 'wechat' "
    "AND kind IN ('note', 'notereply')";

// Only notes of the old channel, before they are moved: the watermark
// carries over what the old channel had read. A note written since on the
// note channel is unread until its reading, so a missing watermark is never
// seeded over it (it reads as 0). SQLite 3.15.2 has no ON CONFLICT clause on
// INSERT; OR IGNORE keeps an existing key the same way.
constexpr std::string_view kNoteWatermarkSeed = R"sql(INSERT OR IGNORE INTO meta (key, value)
    SELECT 'note_read_' || s.persona_id, CAST(MAX(m.id) AS TEXT)
    FROM messages m JOIN sessions s ON m.session_id = s.id
    WHERE m.id > ?1 AND m.id <= ?2 AND m.channel = 'wechat' AND m.kind = 'note'
    GROUP BY s.persona_id)sql";

void log_failed_step(std::string_view statement, const std::string& text) {
    spdlog::error("[storage] 迁移步骤失败（不阻断启动）: {} · {}", util::clip_text(statement, 60),
                  util::clip_text(text, 120));
}

// Logged like any migration step; the marker moves only when both repairs ran.
void repair_new_messages(sql::Connection& connection) {
    auto done = meta_id_marker(connection, kRepairedMessageKey);
    if (!done) {
        log_failed_step(kNoteChannelFix, done.error().message);
        return;
    }
    auto top = sql::query_int64(connection, "SELECT COALESCE(MAX(id), 0) FROM messages");
    if (!top) {
        log_failed_step(kNoteChannelFix, top.error().message);
        return;
    }
    if (*top <= *done) {
        return;
    }
    for (std::string_view repair : {kNoteWatermarkSeed, kNoteChannelFix}) {
        if (auto ran = sql::execute(connection, repair, *done, *top); !ran) {
            log_failed_step(repair, ran.error().message);
            return;
        }
    }
    if (auto marked = set_meta_id_marker(connection, kRepairedMessageKey, *top); !marked) {
        log_failed_step(kRepairedMessageKey, marked.error().message);
    }
}

// Indexes of the hot readers, beyond the schema's own: a session's messages
// (and its newest), a persona's newest events, a persona's moments, a
// persona's profile items and impressions in id order (the reads that build
// retrieval's copy; the unique indexes would sort them). As migration steps
// they reach existing databases too, once.
constexpr std::array<std::string_view, 5> kReadIndexes = {
    "CREATE INDEX IF NOT EXISTS idx_user_profile_persona_id ON user_profile(persona_id, id)",
    "CREATE INDEX IF NOT EXISTS idx_impressions_persona_id ON impressions(persona_id, id)",
    "CREATE INDEX IF NOT EXISTS idx_messages_session ON messages(session_id, created_at)",
    "CREATE INDEX IF NOT EXISTS idx_events_persona_id ON events(persona_id, id)",
    "CREATE INDEX IF NOT EXISTS idx_moments_persona_created ON moments(persona_id, created_at)",
};

// Older databases created `trips` before this column existed; the life loop reads it.
constexpr std::string_view kTripsRecoveryDays =
    "ALTER TABLE trips ADD COLUMN post_trip_recovery_days INTEGER NOT NULL DEFAULT -1";

DbResult<void> add_column_if_missing(sql::Connection& connection, std::string_view table,
                                     std::string_view column, std::string_view statement) {
    ORVANE_TRY(exists, column_exists(connection, table, column));
    if (!*exists) {
        run_migration_step(connection, statement);
    }
    return {};
}

// The stored fact vectors were single precision; now `half` says which
// form a row holds and every row is converted, in one transaction. A vector
// that cannot be read as floats stays as it was (and is skipped as before).
DbResult<void> store_fact_vectors_in_half(sql::Connection& connection) {
    ORVANE_TRY(transaction, sql::Transaction::begin(connection));
    ORVANE_TRY(added, connection.exec("ALTER TABLE fact_vectors ADD COLUMN half INTEGER NOT NULL DEFAULT 0"));
    struct Row {
        std::int64_t rowid;
        std::vector<std::uint8_t> vector;
    };
    ORVANE_TRY(rows, sql::query_rows(connection, "SELECT rowid, vector FROM fact_vectors WHERE half = 0",
                                     [](const sql::Statement& row) -> DbResult<Row> {
                                         ORVANE_TRY(rowid, row.get_int64(0));
                                         ORVANE_TRY(vector, row.get_blob(1));
                                         return Row{*rowid, std::move(*vector)};
                                     }));
    for (const Row& row : *rows) {
        if (auto values = blob_to_f32s(row.vector)) {
            ORVANE_TRY(
                converted,
                sql::execute(connection, "UPDATE fact_vectors SET vector = ?1, half = 1 WHERE rowid = ?2",
                             f32s_to_half_blob(*values), row.rowid));
        }
    }
    return transaction->commit();
}

}  // namespace

const std::string& schema_script() {
    return kSchema;
}

DbResult<bool> table_exists(sql::Connection& connection, std::string_view table) {
    ORVANE_TRY(count, sql::query_int64(
                          connection, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1",
                          table));
    return *count > 0;
}

DbResult<bool> column_exists(sql::Connection& connection, std::string_view table, std::string_view column) {
    ORVANE_TRY(names, sql::query_rows(connection, "PRAGMA table_info(" + sql::quote_identifier(table) + ")",
                                      [](const sql::Statement& row) { return row.get_text(1); }));
    for (const auto& name : *names) {
        if (name == column) {
            return true;
        }
    }
    return false;
}

void run_migration_step(sql::Connection& connection, std::string_view statement) {
    auto done = connection.exec(std::string(statement));
    if (done) {
        return;
    }
    const std::string& text = done.error().message;
    if (text.find("duplicate column name") != std::string::npos) {
        return;
    }
    log_failed_step(statement, text);
}

DbResult<void> run_migrations(sql::Connection& connection) {
    for (std::string_view step : kLeadingSteps) {
        run_migration_step(connection, step);
    }
    run_migration_step(connection, kMomentsRepair);

    ORVANE_TRY(jobs, table_exists(connection, "async_jobs"));
    if (*jobs) {
        if (auto added = add_column_if_missing(
                connection, "async_jobs", "attempts",
                "ALTER TABLE async_jobs ADD COLUMN attempts INTEGER NOT NULL DEFAULT 0;");
            !added) {
            return added;
        }
    }

    ORVANE_TRY(impressions, table_exists(connection, "impressions"));
    if (*impressions) {
        ORVANE_TRY(has_persona, column_exists(connection, "impressions", "persona_id"));
        if (!*has_persona) {
            if (auto rebuilt = connection.exec(kImpressionsRebuild); !rebuilt) {
                // The rebuild's own failure is the one to report.
                (void)connection.exec("ROLLBACK");
                return rebuilt;
            }
        }
    }

    ORVANE_TRY(events, table_exists(connection, "events"));
    if (*events) {
        if (auto added = add_column_if_missing(connection, "events", "ref_id",
                                               "ALTER TABLE events ADD COLUMN ref_id INTEGER;");
            !added) {
            return added;
        }
        if (auto added = add_column_if_missing(
                connection, "events", "delta_mood",
                "ALTER TABLE events ADD COLUMN delta_mood SMALLINT NOT NULL DEFAULT 0;");
            !added) {
            return added;
        }
    }

    for (std::string_view table : {"impressions", "user_profile"}) {
        ORVANE_TRY(exists, table_exists(connection, table));
        if (*exists) {
            if (auto added =
                    add_column_if_missing(connection, table, "valence",
                                          fmt::format("ALTER TABLE {} ADD COLUMN valence REAL;", table));
                !added) {
                return added;
            }
        }
    }

    repair_new_messages(connection);
    run_migration_step(connection, kTripsRecoveryDays);
    ORVANE_TRY(fact_vectors, table_exists(connection, "fact_vectors"));
    if (*fact_vectors) {
        ORVANE_TRY(has_half, column_exists(connection, "fact_vectors", "half"));
        if (!*has_half) {
            ORVANE_TRY(halved, store_fact_vectors_in_half(connection));
        }
    }
    for (std::string_view index : kReadIndexes) {
        run_migration_step(connection, index);
    }
    return {};
}

}  // namespace orvane::storage
