#pragma once
// One identity of the face gallery: its name, its relation to the user and
// the running mean of every face sample folded into it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db_error.h"
#include "storage/sql.h"

namespace orvane::storage {

struct FaceEntry {
    std::string identity_key;  // unique in the gallery
    std::string display_name;
    std::string relation;          // "" when not set
    std::vector<float> embedding;  // empty when the stored blob does not decode
    std::int64_t samples = 1;

    friend bool operator==(const FaceEntry&, const FaceEntry&) = default;
};

// The FaceEntry columns in record order, for "SELECT {} FROM face_gallery".
inline constexpr std::string_view kFaceColumns = "identity_key, display_name, relation, embedding, samples";

// Reads kFaceColumns strictly by storage class; an embedding blob of a length
// that is not a multiple of 4 reads as an empty vector.
DbResult<FaceEntry> face_from_row(const sql::Statement& row);

}  // namespace orvane::storage
