#include <fmt/format.h>

#include <algorithm>

#include "storage/store_faces.h"
#include "storage/store_support.h"
#include "storage/vector_blob.h"
#include "util/clock.h"
#include "util/result.h"

namespace orvane::storage {

DbResult<FaceEntry> face_from_row(const sql::Statement& row) {
    ORVANE_TRY(identity_key, row.get_text(0));
    ORVANE_TRY(display_name, row.get_text(1));
    ORVANE_TRY(relation, row.get_text(2));
    ORVANE_TRY(blob, row.get_blob(3));
    ORVANE_TRY(samples, row.get_int64(4));
    return FaceEntry{std::move(*identity_key), std::move(*display_name), std::move(*relation),
                     blob_to_f32s(*blob).value_or(std::vector<float>()), *samples};
}

namespace {

DbResult<std::optional<FaceEntry>> read_face(sql::Connection& connection, std::string_view identity_key) {
    return sql::query_optional(
        connection, fmt::format("SELECT {} FROM face_gallery WHERE identity_key = ?1", kFaceColumns),
        face_from_row, identity_key);
}

}  // namespace

DbResult<std::vector<FaceEntry>> FaceStore::list_faces() {
    std::lock_guard lock(mutex_);
    return sql::query_rows(connection_, fmt::format("SELECT {} FROM face_gallery", kFaceColumns),
                           face_from_row);
}

DbResult<std::optional<FaceEntry>> FaceStore::get_face(std::string_view identity_key) {
    std::lock_guard lock(mutex_);
    return read_face(connection_, identity_key);
}

DbResult<void> FaceStore::insert_face(std::string_view identity_key, std::string_view display_name,
                                      std::string_view relation, std::span<const float> embedding) {
    std::lock_guard lock(mutex_);
    const std::int64_t now = util::now_secs();
    return detail::as_void(
        sql::execute(connection_,
                     "INSERT INTO face_gallery (identity_key, display_name, relation, embedding, "
                     "samples, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 1, ?5, ?5)",
                     identity_key, display_name, relation, f32s_to_blob(embedding), now));
}

DbResult<void> FaceStore::reinforce_face(std::string_view identity_key, std::span<const float> embedding) {
    // Read and write under one lock hold and one immediate transaction: two
    // samples folded in at once must both count in the mean.
    std::lock_guard lock(mutex_);
    ORVANE_TRY(tx, sql::Transaction::begin(connection_));
    ORVANE_TRY(entry, read_face(connection_, identity_key));
    if (!*entry) {
        return std::unexpected(
            DbError::invalid_query(fmt::format("no face \"{}\" in the gallery", identity_key)));
    }
    const FaceEntry& face = **entry;
    if (embedding.empty() || embedding.size() != face.embedding.size()) {
        return std::unexpected(
            DbError::invalid_query(fmt::format("face sample of length {} does not fit the stored length {}",
                                               embedding.size(), face.embedding.size())));
    }
    // A negative count from a damaged row would divide by zero.
    const float n = static_cast<float>(std::max<std::int64_t>(face.samples, 0));
    std::vector<float> mean(embedding.size());
    for (std::size_t i = 0; i < mean.size(); ++i) {
        mean[i] = (embedding[i] + face.embedding[i] * n) / (n + 1.0f);
    }
    ORVANE_TRY(written, sql::execute(connection_,
                                     "UPDATE face_gallery SET embedding = ?2, samples = samples + 1, "
                                     "updated_at = ?3 WHERE identity_key = ?1",
                                     identity_key, f32s_to_blob(mean), util::now_secs()));
    return tx->commit();
}

DbResult<void> FaceStore::set_face_relation(std::string_view identity_key, std::string_view relation) {
    std::lock_guard lock(mutex_);
    return detail::as_void(sql::execute(
        connection_, "UPDATE face_gallery SET relation = ?2, updated_at = ?3 WHERE identity_key = ?1",
        identity_key, relation, util::now_secs()));
}

FaceStore Store::faces() {
    return FaceStore(*this);
}

}  // namespace orvane::storage
