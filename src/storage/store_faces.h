#pragma once
// Face gallery: a record family of the Store, whose connection, lock and
// threading rule are in storage/store.h.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "storage/db_error.h"
#include "storage/records/faces.h"
#include "storage/store.h"
#include "storage/store_family.h"

namespace orvane::storage {

class FaceStore : public detail::StoreFamily {
public:
    using StoreFamily::StoreFamily;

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
};

}  // namespace orvane::storage
