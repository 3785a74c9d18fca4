#pragma once
// Ranking what the character remembers (profile facts and old impressions)
// against the text at hand, and the memory section of a prompt built from
// the best of them: the clear-memory blocks about the user and their
// agreements, the vague block, and the rules for using them.
//
// Nothing here fails: a failed read counts as no facts, a missing embedder
// or a failed embedding gives every fact the neutral similarity. The store
// lock is held only inside the Store calls; embedding and scoring run
// without it. Any thread.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "memory/transcript.h"
#include "storage/records/profile.h"
#include "util/huge_pages.h"

namespace orvane::storage {
class Store;
}

namespace orvane::memory {

class Embedder;

inline constexpr std::size_t kSelectedMemories = 30;
inline constexpr double kNeutralSimilarity = 0.15;
inline constexpr std::size_t kEmbeddedFactChars = 200;
inline constexpr double kSureKeepScore = 0.25;
inline constexpr double kConfirmedStrength = 0.25;
inline constexpr double kVagueStrength = 0.05;
inline constexpr std::int64_t kMemoryBudgetChars = 2000;

inline constexpr std::string_view kAgreementSection = "彼此的约定";
// The user side's sections, in block order; the first also takes every
// category that is none of them.
inline constexpr std::string_view kProfileSections[] = {"基本情况",   "喜好与习惯", "经历与近况",
                                                        "性格与为人", "在意的事",   "我们的关系"};

using MemoryCandidate = std::variant<storage::UserProfileItem, storage::Impression>;

struct ScoredMemory {
    std::string text;  // the whole content or impression text
    MemoryCandidate candidate;
    double score = 0.0;
};

struct FactGroups {
    // One joined line of confirmed facts per section that has any.
    std::vector<SectionItems> sections;
    std::vector<std::string> vague;
};

struct ProfileBlock {
    std::vector<std::string> profile_lines;
    std::vector<std::string> agreement_lines;
    std::vector<std::string> vague_lines;
    bool has_items = false;
};

struct MemoryFacts {
    // The persona's impressions in table order, then her profile items of
    // both owners by id; a failed read adds nothing.
    std::vector<MemoryCandidate> candidates;
    // The profile items' valences by id; absent counts as 0.
    std::unordered_map<std::int64_t, double> profile_valences;
};

MemoryFacts memory_facts(storage::Store& store, std::string_view persona_id);

// What a candidate's score needs of it besides its similarity and valence.
// The mirror keeps them packed for its candidates: scoring 10,000 then reads
// one short stream, not the candidates, which the scan has pushed out of the
// caches by then.
struct ScoreTerms {
    std::int64_t recency_from = 0;  // the later of created and last reinforced
    std::int64_t last_reinforced = 0;
    double strength = 0;
    double half_life_days = 0;  // 0: the strength does not decay
};

// A persona's memory_facts with the unit vector of each candidate's first
// 200 characters, one row each of a contiguous matrix (a damaged vector is a
// row of zeros). Immutable once built.
struct FactMirror {
    MemoryFacts facts;
    std::vector<std::string> texts;  // the embedded text of each candidate
    // Candidates × dimension, in half precision as the vectors are stored:
    // a start reads the values the session before had, and the scan
    // streams half the bytes.
    std::vector<std::uint16_t, util::LargeAllocator<std::uint16_t>> rows;
    std::size_t dimension = 0;      // 0: no vectors
    std::string model_key;          // of the model that made them; empty with none
    std::vector<double> valences;   // of each candidate (a profile item's from profile_valences)
    std::vector<ScoreTerms> terms;  // of each candidate

    // What the mirror holds in memory, in bytes (strings and tables included).
    std::size_t memory_bytes() const;
};

// The persona's mirror, current with the store: kept in memory per store
// and persona, and read again from the store when its profile_version() has
// moved since (vectors of unchanged texts are kept; new texts' come from the
// stored vectors or are embedded and stored). With a model the mirror has its
// vectors, unless embedding failed (then it has none and is not kept);
// without one any kept mirror serves. Any thread; the store's lock is held
// only inside its calls.
std::shared_ptr<const FactMirror> fact_mirror(storage::Store& store, std::string_view persona_id,
                                              const std::shared_ptr<const Embedder>& model);

// For tests and benchmarks: forget every mirror.
void clear_fact_mirrors();

// One similarity per candidate: the cosine of the query's vector and that of
// the candidate's first 200 characters; 0.15 for all when the trimmed query
// is empty, there is no embedder or an embedding fails. Embeds every
// candidate: for a few candidates outside any store.
std::vector<double> candidate_similarities(std::string_view query,
                                           std::span<const MemoryCandidate> candidates);
// The same with a given embedder; none gives the neutral similarity.
std::vector<double> candidate_similarities(std::string_view query,
                                           std::span<const MemoryCandidate> candidates,
                                           const std::shared_ptr<const Embedder>& model);

// Cosine in 32-bit floats; 0 for vectors of different lengths, a product
// of lengths of at most 2^-23, or a component that is not finite (a damaged
// stored vector must not pass every threshold, nor break a sort by score).
float cosine_similarity(std::span<const float> a, std::span<const float> b);

// Strength after the time since the fact was last reinforced.
double decayed_strength(const MemoryCandidate& candidate, std::int64_t now);

// 0.34 × recency + 0.33 × weight + 0.33 × similarity + 0.08 × valence closeness.
double memory_score(const MemoryCandidate& candidate, double similarity, double valence, std::int64_t now,
                    double target_valence);

// Scores the candidates with the given similarities (profile valences by
// item id, absent = 0), sorts them best first keeping candidate order on
// ties, drops each below 0.25 unless a random_unit() draw falls under
// 4 × score, and keeps the first k.
std::vector<ScoredMemory> rank_memories(std::span<const MemoryCandidate> candidates,
                                        std::span<const double> similarities,
                                        const std::unordered_map<std::int64_t, double>& profile_valences,
                                        std::int64_t now, std::size_t k, double target_valence);

// The persona's best k memories for the query, best first, from her mirror:
// one matrix-vector product of the fact vectors and the query's vector (the
// vectors of recent query texts are kept), then the ranking.
std::vector<ScoredMemory> retrieve_memories(storage::Store& store, std::string_view persona_id,
                                            std::string_view query, std::int64_t now, std::size_t k,
                                            double target_valence);
// The same with a given embedder; none gives the neutral similarity.
std::vector<ScoredMemory> retrieve_memories(storage::Store& store, std::string_view persona_id,
                                            std::string_view query, std::int64_t now, std::size_t k,
                                            double target_valence,
                                            const std::shared_ptr<const Embedder>& model);

// retrieve_memories with k = 30, impressions turned into user facts under
// "基本情况".
std::vector<storage::UserProfileItem> select_memories(storage::Store& store, std::string_view persona_id,
                                                      std::string_view query, std::int64_t now,
                                                      double target_valence);

// A fact's standing without a query: 0.33 × weight + 0.34 × recency + 0.0495.
double fact_decay_weight(const storage::UserProfileItem& item, std::int64_t now);

FactGroups group_profile_facts(std::span<const storage::UserProfileItem> items,
                               std::span<const std::string_view> section_names, std::int64_t now);

ProfileBlock render_profile_block(std::span<const storage::UserProfileItem> items, std::int64_t now);

// The prompt with the blocks appended (and the rules when there were items).
std::string render_memory_blocks(std::string_view prompt, const ProfileBlock& block);

// The prompt with the memory section for the query appended, or unchanged
// when the persona has nothing to remember. Applies and stores the decay of
// her emotional state, whose pleasure value is the target valence.
std::string build_memory_context(std::string_view prompt, storage::Store& store, std::string_view persona_id,
                                 std::string_view query, std::int64_t now);

}  // namespace orvane::memory
