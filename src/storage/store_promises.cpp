#include <fmt/format.h>
#include <utf8proc.h>

#include <limits>

#include "storage/records/events.h"
#include "storage/store_promises.h"
#include "storage/store_support.h"
#include "util/clock.h"
#include "util/local_dates.h"
#include "util/result.h"
#include "util/textutil.h"
#include "util/utf8.h"

namespace orvane::storage {

namespace {

// Punctuation and particles that do not change what was promised.
constexpr std::u32string_view kDedupDropped =
    U"!(),-.:;?~\"'！（），：；？～、。「」『』·—…的吧呀呢哦啦喔嗯噢";

void append_lower(std::string& out, char32_t c) {
    if (c >= U'A' && c <= U'Z') {
        out += static_cast<char>(c - U'A' + U'a');
    } else if (c < 0xC0) {
        util::utf8_append(out, c);
    } else if (c == 0x130) {
        // The one full lower-case mapping longer than a character.
        util::utf8_append(out, U'i');
        util::utf8_append(out, 0x307);
    } else {
        util::utf8_append(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    }
}

DbResult<Promise> read_promise(const sql::Statement& row) {
    return promise_from_row(row);
}

struct NewPromise {
    std::string_view persona_id;
    std::int64_t trigger_at = 0;
    std::string_view text;
    std::string_view source_channel;
    std::string_view source_context;
    std::string_view repeat;
    std::int64_t goal_id = 0;
    std::string_view fallback_text;
};

DbResult<std::int64_t> insert_pending_promise(sql::Connection& connection, const NewPromise& p,
                                              std::int64_t now) {
    return detail::inserted_id(
        connection, sql::execute(connection,
                                 "INSERT INTO promises (persona_id, trigger_at, text, status, created_at, "
                                 "source_channel, source_context, repeat, goal_id, fallback_text) "
                                 "VALUES (?1, ?2, ?3, 'pending', ?4, ?5, ?6, ?7, ?8, ?9)",
                                 p.persona_id, p.trigger_at, p.text, now, p.source_channel, p.source_context,
                                 p.repeat, p.goal_id, p.fallback_text));
}

bool in_booking_window(std::int64_t trigger_at, std::int64_t now) {
    return trigger_at > now && trigger_at - now <= kPromiseWindowSecs;
}

DbError outside_window_error() {
    return DbError::invalid_query("promise trigger time outside the booking window");
}

// Inserts the pending promise and its "promise_made" event (best effort).
DbResult<std::int64_t> book_promise(sql::Connection& connection, const NewPromise& p, std::int64_t now) {
    auto id = insert_pending_promise(connection, p, now);
    if (!id) {
        return id;
    }
    // The event is best effort: the promise stands without it.
    (void)insert_event(connection, p.persona_id, "promise_made",
                       fmt::format("答应了 TA：{}", util::clip_text(p.text, 60)), *id, 0, now);
    return id;
}

// The trigger time of the occurrence after a repeating promise fired at
// `now`, catching up on at most kMaxCatchUpSteps missed ones, so it may
// still lie in the past; none without a repeat or beyond the window.
std::optional<std::int64_t> next_occurrence(std::string_view repeat, std::int64_t trigger_at,
                                            std::int64_t now) {
    std::int64_t step = 0;
    if (repeat == "daily") {
        step = kDailyStepSecs;
    } else if (repeat == "weekly") {
        step = kWeeklyStepSecs;
    } else {
        return std::nullopt;
    }
    std::int64_t next = 0;
    if (__builtin_add_overflow(trigger_at, step, &next)) {
        return std::nullopt;
    }
    for (int extra = 0; next <= now && extra < kMaxCatchUpSteps; ++extra) {
        next += step;  // next <= now, so this cannot overflow
    }
    if (next > now && next - now > kPromiseWindowSecs) {
        return std::nullopt;
    }
    return next;
}

}  // namespace

Promise promise_from_row(const sql::Statement& row) {
    Promise p;
    p.id = row.int64_or(0, 0);
    p.persona_id = row.text_or(1, "");
    p.trigger_at = row.int64_or(2, 0);
    p.text = row.text_or(3, "");
    p.status = row.text_or(4, "pending");
    p.created_at = row.int64_or(5, 0);
    p.fired_at = row.int64_or(6, 0);
    p.source_channel = row.text_or(7, "wechat");
    p.source_context = row.text_or(8, "");
    p.repeat = row.text_or(9, "");
    p.goal_id = row.int64_or(10, 0);
    p.fallback_text = row.text_or(11, "");
    return p;
}

std::string promise_dedup_key(std::string_view text) {
    std::string key;
    key.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = util::utf8_next(text, pos);
        if (util::is_white_space(c) || kDedupDropped.find(c) != std::u32string_view::npos) {
            continue;
        }
        append_lower(key, c);
    }
    return key;
}

std::string normalize_repeat(std::string_view text) {
    std::string word(util::trim_white_space(text));
    for (char& c : word) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    if (word == "daily" || word == "everyday" || word == "every_day") {
        return "daily";
    }
    if (word == "weekly" || word == "everyweek" || word == "every_week") {
        return "weekly";
    }
    return {};
}

std::optional<DuplicatePromise> find_duplicate_promise(sql::Connection& connection,
                                                       std::string_view persona_id, std::int64_t trigger_at,
                                                       std::string_view text) {
    auto stmt = sql::prepare_bound(connection,
                                   "SELECT id, trigger_at, text FROM promises "
                                   "WHERE persona_id = ?1 AND status = 'pending' AND goal_id = 0",
                                   persona_id);
    if (!stmt) {
        return std::nullopt;
    }
    const std::int64_t minute = trigger_at / 60;
    const std::string key = promise_dedup_key(text);
    for (;;) {
        auto has_row = stmt->step();
        if (!has_row || !*has_row) {
            return std::nullopt;
        }
        auto id = stmt->get_int64(0);
        auto existing_at = stmt->get_int64(1);
        auto existing_text = stmt->get_text(2);
        if (!id || !existing_at || !existing_text) {
            continue;
        }
        const bool same_minute = *existing_at / 60 == minute;
        if (same_minute || promise_dedup_key(*existing_text) == key) {
            return DuplicatePromise{*id, *existing_at, std::move(*existing_text), same_minute};
        }
    }
}

std::string duplicate_promise_notice(const DuplicatePromise& duplicate) {
    return fmt::format("[promise/dup] 已有重复约定：{} 记过「{}」（{}），别再记同一条",
                       util::format_month_day_time(duplicate.trigger_at), util::clip_text(duplicate.text, 30),
                       duplicate.same_minute ? "同一时间" : "同一件事");
}

std::optional<DuplicatePromise> PromiseStore::find_duplicate_timer(std::string_view persona_id,
                                                                   std::int64_t trigger_at,
                                                                   std::string_view text) {
    std::lock_guard lock(mutex_);
    return find_duplicate_promise(connection_, persona_id, trigger_at, text);
}

DbResult<std::int64_t> PromiseStore::add_promise(std::string_view persona_id, std::int64_t trigger_at,
                                                 std::string_view text, std::string_view source_channel,
                                                 std::string_view source_context, std::string_view repeat) {
    const std::int64_t now = util::now_secs();
    if (!in_booking_window(trigger_at, now)) {
        return std::unexpected(outside_window_error());
    }
    const std::string normalized = normalize_repeat(repeat);
    std::lock_guard lock(mutex_);
    if (auto duplicate = find_duplicate_promise(connection_, persona_id, trigger_at, text)) {
        return std::unexpected(
            DbError{DbError::Kind::Sqlite, SQLITE_CONSTRAINT, duplicate_promise_notice(*duplicate)});
    }
    return book_promise(
        connection_,
        NewPromise{persona_id, trigger_at, text, source_channel, source_context, normalized, 0, ""}, now);
}

DbResult<std::int64_t> PromiseStore::add_goal_promise(std::string_view persona_id, std::int64_t trigger_at,
                                                      std::string_view text, std::string_view source_context,
                                                      std::string_view repeat, std::int64_t goal_id,
                                                      std::string_view fallback_text) {
    const std::int64_t now = util::now_secs();
    if (!in_booking_window(trigger_at, now)) {
        return std::unexpected(outside_window_error());
    }
    const std::string normalized = normalize_repeat(repeat);
    std::lock_guard lock(mutex_);
    return book_promise(connection_,
                        NewPromise{persona_id, trigger_at, text, "wechat", source_context, normalized,
                                   goal_id, fallback_text},
                        now);
}

DbResult<void> PromiseStore::fire_promise(std::int64_t id) {
    std::lock_guard lock(mutex_);
    const std::int64_t now = util::now_secs();
    // One transaction: a repeating promise is never left done without its
    // successor.
    ORVANE_TRY(tx, sql::Transaction::begin(connection_));
    ORVANE_TRY(marked,
               sql::execute(
                   connection_,
                   "UPDATE promises SET status = 'done', fired_at = ?1 WHERE id = ?2 AND status = 'pending'",
                   now, id));
    if (*marked == 0) {
        return {};
    }
    ORVANE_TRY(fired, sql::query_optional(
                          connection_, fmt::format("SELECT {} FROM promises WHERE id = ?1", kPromiseColumns),
                          read_promise, id));
    if (!*fired) {
        return std::unexpected(DbError{DbError::Kind::Sqlite, SQLITE_NOTFOUND, "fired promise not found"});
    }
    const Promise& p = **fired;
    if (auto next = next_occurrence(p.repeat, p.trigger_at, now)) {
        ORVANE_TRY(successor,
                   insert_pending_promise(connection_,
                                          NewPromise{p.persona_id, *next, p.text, p.source_channel,
                                                     p.source_context, p.repeat, p.goal_id, p.fallback_text},
                                          now));
    }
    if (!p.persona_id.empty()) {
        (void)insert_event(connection_, p.persona_id, "promise_kept",
                           fmt::format("说到做到：{}", util::clip_text(p.text, 60)), id, 1, now);
    }
    return tx->commit();
}

DbResult<void> PromiseStore::cancel_promise(std::int64_t id) {
    std::lock_guard lock(mutex_);
    return detail::as_void(
        sql::execute(connection_, "UPDATE promises SET status = 'cancelled', fired_at = ?1 WHERE id = ?2",
                     util::now_secs(), id));
}

DbResult<std::vector<Promise>> PromiseStore::due_promises(std::int64_t now) {
    std::lock_guard lock(mutex_);
    return sql::query_rows(
        connection_,
        fmt::format("SELECT {} FROM promises WHERE status = 'pending' AND trigger_at <= ?1 "
                    "ORDER BY trigger_at ASC, id ASC",
                    kPromiseColumns),
        read_promise, now);
}

DbResult<std::vector<Promise>> PromiseStore::upcoming_promises(std::string_view persona_id,
                                                               std::int64_t limit) {
    std::lock_guard lock(mutex_);
    return sql::query_rows(connection_,
                           fmt::format("SELECT {} FROM promises WHERE persona_id = ?1 AND status = 'pending' "
                                       "AND trigger_at > ?2 ORDER BY trigger_at ASC, id ASC LIMIT ?3",
                                       kPromiseColumns),
                           read_promise, persona_id, util::now_secs(), limit);
}

DbResult<std::vector<Promise>> PromiseStore::recently_fired_promises(std::string_view persona_id,
                                                                     std::int64_t within,
                                                                     std::int64_t limit) {
    std::int64_t since = 0;
    if (__builtin_sub_overflow(util::now_secs(), within, &since)) {
        since =
            within > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }
    std::lock_guard lock(mutex_);
    return sql::query_rows(connection_,
                           fmt::format("SELECT {} FROM promises WHERE persona_id = ?1 AND status = 'done' "
                                       "AND fired_at > ?2 ORDER BY fired_at DESC, id DESC LIMIT ?3",
                                       kPromiseColumns),
                           read_promise, persona_id, since, limit);
}

PromiseStore Store::promises() {
    return PromiseStore(*this);
}

}  // namespace orvane::storage
