#pragma once
// Vectors of remembered facts, kept in memory so that ranking the facts
// against a query embeds only the query. Keyed by the exact text embedded
// and by the embedder that made them; bounded (least recently used go
// first) and shared by every caller in the process.
//
// Threading: any thread. One mutex guards the table and is never held while
// embedding; two callers missing the same text at once both embed it and the
// first stored vector stays.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvane::memory {

class Embedder;

using SharedVector = std::shared_ptr<const std::vector<float>>;

// About 32 MiB of vectors at 512 dimensions.
inline constexpr std::size_t kFactVectorCacheEntries = 16384;

// One vector per text, in order: remembered ones as they were stored, the
// rest embedded in batches of 64 and remembered. None when a batch fails or
// answers another number of vectors (batches embedded before it stay
// remembered).
std::optional<std::vector<SharedVector>> fact_vectors(const std::shared_ptr<const Embedder>& embedder,
                                                      std::span<const std::string> texts);

// For tests and benchmarks: forget everything / how many texts are held.
void clear_fact_vector_cache();
std::size_t fact_vector_cache_size();

}  // namespace orvane::memory
