#include <fmt/format.h>

#include <cmath>
#include <string>

#include "storage/store_meta.h"
#include "storage/store_moments.h"
#include "storage/store_support.h"
#include "storage/vector_blob.h"
#include "util/clock.h"
#include "util/local_dates.h"
#include "util/result.h"
#include "util/textutil.h"
#include "util/utf8.h"

namespace orvane::storage {

namespace {

constexpr std::string_view kDayFullMessage = "今天朋友圈已满两条";
constexpr std::string_view kBadDateMessage = "朋友圈日期无效";
constexpr std::string_view kBadGeneratedMessage = "朋友圈生成结果缺少有效正文、图片、时间或幂等标识";
constexpr std::string_view kGeneratedMarkerPrefix = "moment_generated:";
constexpr std::int64_t kRepeatWindowSecs = 7 * 24 * 3600;
constexpr double kNearDuplicateCosine = 0.92;

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

bool is_valid_generated_moment(std::string_view persona_id, std::string_view kind, std::string_view content,
                               std::string_view image, std::int64_t created_at, std::string_view key,
                               std::int64_t now) {
    const std::string_view text = util::trim_white_space(content);
    return (kind == "breath" || kind == "echo") && !persona_id.empty() && persona_id != "user" &&
           !text.empty() && !equals_ignoring_ascii_case(text, "skip") &&
           !util::trim_white_space(image).empty() && created_at >= 1 && created_at <= now &&
           !util::trim_white_space(key).empty();
}

// Likes and comments attach only to a moment that exists: no orphan rows.
DbResult<void> require_moment(sql::Connection& connection, std::int64_t moment_id) {
    ORVANE_TRY(exists,
               sql::query_int64(connection, "SELECT EXISTS(SELECT 1 FROM moments WHERE id = ?1)", moment_id));
    if (*exists == 0) {
        return std::unexpected(DbError::invalid_query(fmt::format("no moment with id {}", moment_id)));
    }
    return {};
}

struct StoredContent {
    std::string content;
    std::optional<std::vector<float>> embedding;
};

// A stored embedding that is not a blob of whole floats takes no part in the
// near-duplicate test.
DbResult<StoredContent> stored_content_from_row(const sql::Statement& row) {
    ORVANE_TRY(content, row.get_text(0));
    std::optional<std::vector<float>> embedding;
    if (row.column_type(1) == SQLITE_BLOB) {
        ORVANE_TRY(blob, row.get_blob(1));
        embedding = blob_to_f32s(*blob);
    }
    return StoredContent{std::move(*content), std::move(embedding)};
}

}  // namespace

DbResult<Moment> moment_from_row(const sql::Statement& row) {
    ORVANE_TRY(id, row.get_int64(0));
    ORVANE_TRY(persona_id, row.get_text(1));
    ORVANE_TRY(kind, row.get_text(2));
    ORVANE_TRY(content, row.get_text(3));
    ORVANE_TRY(source_intent, row.get_text(4));
    ORVANE_TRY(created_at, row.get_int64(5));
    ORVANE_TRY(likes, row.get_int64(6));
    ORVANE_TRY(image, row.get_text(7));
    ORVANE_TRY(visibility, row.get_text(8));
    ORVANE_TRY(visible_to, row.get_text(9));
    return Moment{*id,
                  std::move(*persona_id),
                  std::move(*kind),
                  std::move(*content),
                  std::move(*source_intent),
                  *created_at,
                  *likes,
                  std::move(*image),
                  std::move(*visibility),
                  std::move(*visible_to)};
}

DbResult<std::pair<std::int64_t, std::int64_t>> local_day_bounds(std::int64_t t) {
    const auto date = util::local_date(t);
    const auto next = date ? util::next_day(*date) : std::nullopt;
    const auto start = date ? util::earliest_local_time(*date, 0, 0, 0) : std::nullopt;
    const auto end = next ? util::earliest_local_time(*next, 0, 0, 0) : std::nullopt;
    if (!start || !end) {
        return std::unexpected(DbError::invalid_query(std::string(kBadDateMessage)));
    }
    return std::pair(*start, *end);
}

DbResult<std::int64_t> count_public_moments(sql::Connection& connection, std::string_view persona_id,
                                            std::int64_t start, std::int64_t end) {
    return sql::query_int64(
        connection,
        "SELECT COUNT(*) FROM moments WHERE persona_id = ?1 AND visibility = 'public' AND "
        "created_at >= ?2 AND created_at < ?3",
        persona_id, start, end);
}

std::string normalize_moment_text(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t c = util::utf8_next(text, pos);
        if (util::is_letter_or_digit(c)) {
            util::utf8_append_lower(out, c);
        }
    }
    return out;
}

bool is_near_duplicate(std::span<const float> a, std::span<const float> b) {
    if (a.empty() || a.size() != b.size()) {
        return false;
    }
    double dot = 0;
    double norm_a = 0;
    double norm_b = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!std::isfinite(a[i]) || !std::isfinite(b[i])) {
            return false;
        }
        const double x = a[i];
        const double y = b[i];
        dot += x * y;
        norm_a += x * x;
        norm_b += y * y;
    }
    const double norms = std::sqrt(norm_a) * std::sqrt(norm_b);
    if (!(norms > 0)) {
        return false;
    }
    return dot / norms >= kNearDuplicateCosine;
}

DbResult<std::int64_t> MomentStore::add_moment(std::string_view persona_id, std::string_view kind,
                                               std::string_view content, std::string_view source_intent,
                                               std::string_view image, std::string_view visibility,
                                               std::string_view visible_to) {
    std::lock_guard lock(mutex_);
    const std::int64_t now = util::now_secs();
    ORVANE_TRY(tx, sql::Transaction::begin(connection_));
    if (persona_id != "user" && visibility == "public") {
        ORVANE_TRY(day, local_day_bounds(now));
        ORVANE_TRY(posted, count_public_moments(connection_, persona_id, day->first, day->second));
        if (*posted >= kMaxPublicMomentsPerDay) {
            return std::unexpected(DbError::invalid_query(std::string(kDayFullMessage)));
        }
    }
    ORVANE_TRY(id, detail::inserted_id(
                       connection_,
                       sql::execute(
                           connection_,
                           "INSERT INTO moments (persona_id, kind, content, source_intent, created_at, "
                           "likes, image, visibility, visible_to) VALUES (?1, ?2, ?3, ?4, ?5, 0, ?6, ?7, ?8)",
                           persona_id, kind, content, source_intent, now, image, visibility, visible_to)));
    ORVANE_TRY(committed, tx->commit());
    return *id;
}

DbResult<std::optional<std::int64_t>> MomentStore::add_generated_moment(
    std::string_view persona_id, std::string_view kind, std::string_view content,
    std::string_view source_intent, std::string_view image, std::int64_t created_at, std::string_view key,
    std::span<const float> embedding) {
    if (!is_valid_generated_moment(persona_id, kind, content, image, created_at, key, util::now_secs())) {
        return std::unexpected(DbError::invalid_query(std::string(kBadGeneratedMessage)));
    }
    const std::string marker = std::string(kGeneratedMarkerPrefix) + std::string(key);
    const std::string normalized = normalize_moment_text(content);
    const std::optional<std::int64_t> not_stored;

    // The marker check, the day's count, the repeat test and the insert form
    // one unit against every other writer of the file.
    std::lock_guard lock(mutex_);
    ORVANE_TRY(tx, sql::Transaction::begin(connection_));
    ORVANE_TRY(stored_before, meta_key_exists(connection_, marker));
    if (*stored_before) {
        return not_stored;
    }
    ORVANE_TRY(day, local_day_bounds(created_at));
    ORVANE_TRY(posted, count_public_moments(connection_, persona_id, day->first, day->second));
    if (*posted >= kMaxPublicMomentsPerDay) {
        return not_stored;
    }
    ORVANE_TRY(recent, sql::query_rows(connection_,
                                       "SELECT content, embedding FROM moments WHERE persona_id = ?1 AND "
                                       "created_at >= ?2",
                                       stored_content_from_row, persona_id, created_at - kRepeatWindowSecs));
    for (const StoredContent& row : *recent) {
        if (normalize_moment_text(row.content) == normalized) {
            return not_stored;
        }
        if (row.embedding && is_near_duplicate(embedding, *row.embedding)) {
            return not_stored;
        }
    }
    const std::optional<std::vector<std::uint8_t>> blob =
        embedding.empty() ? std::nullopt : std::optional(f32s_to_blob(embedding));
    ORVANE_TRY(
        id, detail::inserted_id(
                connection_,
                sql::execute(connection_,
                             "INSERT INTO moments (persona_id, kind, content, source_intent, created_at, "
                             "likes, image, visibility, visible_to, embedding) VALUES (?1, ?2, ?3, ?4, ?5, "
                             "0, ?6, 'public', '', ?7)",
                             persona_id, kind, util::trim_white_space(content), source_intent, created_at,
                             image, blob)));
    ORVANE_TRY(marked, sql::execute(connection_, "INSERT INTO meta (key, value) VALUES (?1, ?2)", marker,
                                    std::to_string(*id)));
    ORVANE_TRY(committed, tx->commit());
    return std::optional<std::int64_t>(*id);
}

DbResult<std::optional<Moment>> MomentStore::get_moment(std::int64_t id) {
    std::lock_guard lock(mutex_);
    return sql::query_optional(connection_,
                               fmt::format("SELECT {} FROM moments WHERE id = ?1", kMomentColumns),
                               moment_from_row, id);
}

DbResult<std::vector<Moment>> MomentStore::list_moments(std::int64_t limit,
                                                        std::optional<std::int64_t> before_id,
                                                        std::optional<std::string_view> persona_id) {
    // The page after a cursor: strictly later in (created_at DESC, id DESC).
    constexpr std::string_view kAfterCursor =
        "(created_at, id) < (SELECT created_at, id FROM moments WHERE id = ";
    constexpr std::string_view kNewestFirst = "ORDER BY created_at DESC, id DESC LIMIT";
    const std::string select = fmt::format("SELECT {} FROM moments", kMomentColumns);
    std::lock_guard lock(mutex_);
    if (persona_id && before_id) {
        return sql::query_rows(
            connection_,
            fmt::format("{} WHERE persona_id = ?1 AND {}?2) {} ?3", select, kAfterCursor, kNewestFirst),
            moment_from_row, *persona_id, *before_id, limit);
    }
    if (before_id) {
        return sql::query_rows(connection_,
                               fmt::format("{} WHERE {}?1) {} ?2", select, kAfterCursor, kNewestFirst),
                               moment_from_row, *before_id, limit);
    }
    if (persona_id) {
        return sql::query_rows(connection_,
                               fmt::format("{} WHERE persona_id = ?1 {} ?2", select, kNewestFirst),
                               moment_from_row, *persona_id, limit);
    }
    return sql::query_rows(connection_, fmt::format("{} {} ?1", select, kNewestFirst), moment_from_row,
                           limit);
}

DbResult<bool> MomentStore::like_moment(std::int64_t moment_id, std::string_view author) {
    // The like row and the counter change together.
    std::lock_guard lock(mutex_);
    ORVANE_TRY(tx, sql::Transaction::begin(connection_));
    ORVANE_TRY(exists, require_moment(connection_, moment_id));
    ORVANE_TRY(liked,
               detail::query_optional_int64(
                   connection_, "SELECT id FROM moment_likes WHERE moment_id = ?1 AND author = ?2 LIMIT 1",
                   moment_id, author));
    if (*liked) {
        return false;
    }
    ORVANE_TRY(added,
               sql::execute(connection_,
                            "INSERT INTO moment_likes (moment_id, author, created_at) VALUES (?1, ?2, ?3)",
                            moment_id, author, util::now_secs()));
    ORVANE_TRY(counted,
               sql::execute(connection_, "UPDATE moments SET likes = likes + 1 WHERE id = ?1", moment_id));
    ORVANE_TRY(committed, tx->commit());
    return true;
}

DbResult<std::vector<std::string>> MomentStore::moment_likers(std::int64_t moment_id) {
    std::lock_guard lock(mutex_);
    return sql::query_rows(
        connection_, "SELECT author FROM moment_likes WHERE moment_id = ?1 ORDER BY created_at ASC, id ASC",
        [](const sql::Statement& row) { return row.get_text(0); }, moment_id);
}

DbResult<std::int64_t> MomentStore::add_moment_comment(std::int64_t moment_id, std::string_view author,
                                                       std::string_view content, std::string_view reply_to) {
    std::lock_guard lock(mutex_);
    ORVANE_TRY(tx, sql::Transaction::begin(connection_));
    ORVANE_TRY(exists, require_moment(connection_, moment_id));
    ORVANE_TRY(id, detail::inserted_id(
                       connection_, sql::execute(connection_,
                                                 "INSERT INTO moment_comments (moment_id, author, content, "
                                                 "created_at, reply_to) VALUES (?1, ?2, ?3, ?4, ?5)",
                                                 moment_id, author, content, util::now_secs(), reply_to)));
    ORVANE_TRY(committed, tx->commit());
    return *id;
}

DbResult<std::vector<MomentComment>> MomentStore::list_moment_comments(std::int64_t moment_id) {
    std::lock_guard lock(mutex_);
    return sql::query_rows(
        connection_,
        "SELECT id, moment_id, author, content, created_at, COALESCE(reply_to, '') FROM moment_comments "
        "WHERE moment_id = ?1 ORDER BY created_at ASC, id ASC",
        [](const sql::Statement& row) -> DbResult<MomentComment> {
            ORVANE_TRY(id, row.get_int64(0));
            ORVANE_TRY(of_moment, row.get_int64(1));
            ORVANE_TRY(author, row.get_text(2));
            ORVANE_TRY(content, row.get_text(3));
            ORVANE_TRY(created_at, row.get_int64(4));
            ORVANE_TRY(reply_to, row.get_text(5));
            return MomentComment{*id,         *of_moment,          std::move(*author), std::move(*content),
                                 *created_at, std::move(*reply_to)};
        },
        moment_id);
}

DbResult<bool> MomentStore::moment_generated_exists(std::string_view key) {
    std::lock_guard lock(mutex_);
    return meta_key_exists(connection_, std::string(kGeneratedMarkerPrefix) + std::string(key));
}

DbResult<std::int64_t> MomentStore::claim_orphan_moments(std::string_view persona_id) {
    std::lock_guard lock(mutex_);
    ORVANE_TRY(changed, sql::execute(connection_, "UPDATE moments SET persona_id = ?1 WHERE persona_id = ''",
                                     persona_id));
    return *changed;
}

}  // namespace orvane::storage

namespace orvane::storage {

DbResult<bool> MomentStore::unlike_moment(std::int64_t moment_id, std::string_view author) {
    std::lock_guard lock(mutex_);
    ORVANE_TRY(tx, sql::Transaction::begin(connection_));
    ORVANE_TRY(removed,
               sql::execute(connection_, "DELETE FROM moment_likes WHERE moment_id = ?1 AND author = ?2",
                            moment_id, author));
    if (*removed == 0) {
        return false;
    }
    ORVANE_TRY(
        counted,
        sql::execute(connection_, "UPDATE moments SET likes = MAX(0, likes - 1) WHERE id = ?1", moment_id));
    ORVANE_TRY(committed, tx->commit());
    return true;
}

DbResult<std::optional<std::string>> MomentStore::delete_moment(std::int64_t moment_id) {
    // Likes, comments and the row go together: no orphan rows, no moment
    // stripped of its comments by a half-done delete.
    std::lock_guard lock(mutex_);
    ORVANE_TRY(tx, sql::Transaction::begin(connection_));
    ORVANE_TRY(images, sql::query_optional(
                           connection_, "SELECT COALESCE(image, '') FROM moments WHERE id = ?1",
                           [](const sql::Statement& row) { return row.get_text(0); }, moment_id));
    if (!*images) {
        return std::optional<std::string>();
    }
    ORVANE_TRY(likes, sql::execute(connection_, "DELETE FROM moment_likes WHERE moment_id = ?1", moment_id));
    ORVANE_TRY(comments,
               sql::execute(connection_, "DELETE FROM moment_comments WHERE moment_id = ?1", moment_id));
    ORVANE_TRY(moment, sql::execute(connection_, "DELETE FROM moments WHERE id = ?1", moment_id));
    ORVANE_TRY(committed, tx->commit());
    return std::move(*images);
}

DbResult<std::int64_t> MomentStore::public_moments_on_day(std::string_view persona_id, std::int64_t t) {
    ORVANE_TRY(day, local_day_bounds(t));
    std::lock_guard lock(mutex_);
    return count_public_moments(connection_, persona_id, day->first, day->second);
}

}  // namespace orvane::storage

namespace orvane::storage {

DbResult<std::vector<std::string>> MomentStore::moment_texts_since(std::string_view persona_id,
                                                                   std::int64_t since, std::size_t limit) {
    std::lock_guard lock(mutex_);
    return sql::query_rows(
        connection_,
        "SELECT content FROM moments WHERE persona_id = ?1 AND created_at >= ?2 ORDER BY created_at DESC, id "
        "DESC LIMIT ?3",
        [](const sql::Statement& row) { return row.get_text(0); }, persona_id, since,
        detail::limit_param(limit));
}

MomentStore Store::moments() {
    return MomentStore(*this);
}

}  // namespace orvane::storage
