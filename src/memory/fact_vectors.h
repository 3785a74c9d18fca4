#pragma once
// Vectors of remembered facts, stored in the database beside the facts
// (keyed by the exact text embedded and the model's key), so that no start
// embeds a fact it embedded before, and the vectors of recent query texts,
// kept in memory.
//
// Threading: any thread. The store's lock is held only inside its calls,
// never while texts are embedded; two callers missing the same text at once
// both embed it and both store the same vector.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::storage {
class Store;
}

namespace orvane::memory {

class Embedder;

// Query texts whose vectors are kept: a few turns of chat and tool calls.
inline constexpr std::size_t kQueryVectorCacheEntries = 64;

// One vector per text, in order: stored ones as they were stored, the rest
// embedded in batches of 64 and stored. None when a batch fails or answers
// another number of vectors (batches embedded before it stay stored). A
// failed store read counts as nothing stored; a failed write is logged and
// the vectors are still answered.
std::optional<std::vector<std::vector<float>>> fact_vectors(storage::Store& store,
                                                            const std::shared_ptr<const Embedder>& embedder,
                                                            std::span<const std::string> texts);

// The query's vector, from the cache of recent query texts or embedded and
// kept (the least recently used go first); none when embedding fails.
std::optional<std::vector<float>> query_vector(const std::shared_ptr<const Embedder>& embedder,
                                               std::string_view text);

// For tests and benchmarks: forget the query vectors.
void clear_query_vector_cache();

}  // namespace orvane::memory
