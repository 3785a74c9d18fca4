#pragma once
// Moments, likes and comments: a record family of the Store, whose connection,
// lock and threading rule are in storage/store.h.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db_error.h"
#include "storage/records/moments.h"
#include "storage/store.h"
#include "storage/store_family.h"

namespace orvane::storage {

class MomentStore : public detail::StoreFamily {
public:
    using StoreFamily::StoreFamily;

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
};

}  // namespace orvane::storage
