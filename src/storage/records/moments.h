#pragma once
// The social feed's records: a moment (a post of a persona or of the user)
// and a comment on one, with the helpers of the feed's two store rules (the
// daily cap on public moments and the near-duplicate test of generated ones).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "storage/db_error.h"
#include "storage/sql.h"

namespace orvane::storage {

struct Moment {
    std::int64_t id = 0;
    std::string persona_id;  // "user" for the user's own, "" while not yet claimed
    std::string kind;
    std::string content;
    std::string source_intent;
    std::int64_t created_at = 0;
    std::int64_t likes = 0;
    std::string image;                  // file names in the images folder, comma-joined
    std::string visibility = "public";  // "public", "selected" or "to_user"
    std::string visible_to;             // comma-joined persona ids for "selected"

    friend bool operator==(const Moment&, const Moment&) = default;
};

struct MomentComment {
    std::int64_t id = 0;
    std::int64_t moment_id = 0;
    std::string author;  // "user" or a persona id
    std::string content;
    std::int64_t created_at = 0;
    std::string reply_to;  // "" for a comment on the moment itself

    friend bool operator==(const MomentComment&, const MomentComment&) = default;
};

// A persona other than the user posts at most this many public moments per local day.
inline constexpr std::int64_t kMaxPublicMomentsPerDay = 2;

// The ten Moment columns in record order, NULLs already replaced (SQL text
// for "SELECT {} FROM moments").
inline constexpr std::string_view kMomentColumns =
    "id, persona_id, COALESCE(kind, ''), content, COALESCE(source_intent, ''), created_at, likes, "
    "COALESCE(image, ''), COALESCE(visibility, 'public'), COALESCE(visible_to, '')";

// Reads kMomentColumns strictly: a column of another type fails the row.
DbResult<Moment> moment_from_row(const sql::Statement& row);

// The local midnights that begin the local day containing t and the next one;
// of a midnight repeated by a clock set back, the earlier instant. Fails with
// "朋友圈日期无效" when a midnight does not exist or the date is out of range.
DbResult<std::pair<std::int64_t, std::int64_t>> local_day_bounds(std::int64_t t);

// The persona's public moments with start <= created_at < end, on a
// connection whose lock the caller holds.
DbResult<std::int64_t> count_public_moments(sql::Connection& connection, std::string_view persona_id,
                                            std::int64_t start, std::int64_t end);

// Only the Unicode letters and digits, in full lower case.
std::string normalize_moment_text(std::string_view text);

// Cosine of at least 0.92 between two finite vectors of the same non-zero length.
bool is_near_duplicate(std::span<const float> a, std::span<const float> b);

}  // namespace orvane::storage
