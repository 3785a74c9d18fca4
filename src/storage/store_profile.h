#pragma once
// User profile and impressions: a record family of the Store, whose connection,
// lock and threading rule are in storage/store.h.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db_error.h"
#include "storage/records/profile.h"
#include "storage/store.h"
#include "storage/store_family.h"

namespace orvane::storage {

class ProfileStore : public detail::StoreFamily {
public:
    using StoreFamily::StoreFamily;

    // Both owners, ascending id.
    DbResult<std::vector<UserProfileItem>> list_user_profile(std::string_view persona_id);
    DbResult<std::vector<UserProfileItem>> list_user_profile_of(std::string_view persona_id,
                                                                std::string_view owner);
    DbResult<bool> user_profile_is_empty(std::string_view persona_id);
    // Records a sentence about the user under a category: reinforces the first
    // near-duplicate item of that category or inserts a new one.
    DbResult<void> reinforce_user_profile(std::string_view persona_id, std::string_view category,
                                          std::string_view content, bool core);
    // As list_user_profile, each item with its valence column (none when NULL).
    DbResult<std::vector<ValencedProfileItem>> list_user_profile_valenced(std::string_view persona_id);
    DbResult<std::vector<Impression>> list_impressions(std::string_view persona_id);
    // Repeated items with a clear feeling, none newer than `before`, that a
    // flashback may bring back: not about the relationship or promises, and
    // of her own side only when a shared experience.
    DbResult<std::vector<ProfileMemoryRow>> list_flashback_candidates(std::string_view persona_id,
                                                                      std::int64_t before);
    // Gives the impressions without a persona to this one; returns the count.
    DbResult<std::int64_t> claim_orphan_impressions(std::string_view persona_id);
    // Drops decayed impressions and moves the others into the profile;
    // returns the number moved.
    DbResult<std::int64_t> migrate_impressions_to_profile(std::string_view persona_id);

    // --- vectors of remembered facts ---
    // Keyed by the exact text embedded and the model that made them.

    // The stored vectors among these texts' (in no particular order); a
    // damaged blob counts as none.
    DbResult<std::vector<StoredFactVector>> fact_vectors_of(std::string_view model,
                                                            std::span<const std::string> texts);
    // Every stored vector of the model, any persona's, in table order (a
    // damaged blob counts as none): for building retrieval's copy at the
    // first query, where the whole table is wanted anyway. A large table is
    // read in parts on the Store's read-only connections at once, each part a
    // read of its own; the Store's own connection stays free meanwhile.
    DbResult<StoredFactVectorTable> all_fact_vectors(std::string_view model);
    // Stores these vectors in one transaction, replacing any of the same key.
    DbResult<void> store_fact_vectors(std::string_view model, std::span<const StoredFactVector> vectors);
    // Deletes the stored vectors whose text is no longer the embedded text
    // (the first `embedded_chars` characters) of any profile item or
    // impression; the number deleted.
    DbResult<std::int64_t> prune_fact_vectors(std::size_t embedded_chars);

private:
    // all_fact_vectors in parts at once, one on each reader; none when there
    // are no readers, the table is small or a part failed (the caller then
    // reads on the Store's own connection).
    std::optional<StoredFactVectorTable> read_fact_vectors_in_parts(std::string_view model);
};

}  // namespace orvane::storage
