#include "memory/retrieval.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <immintrin.h>
#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "character/emotion.h"
#include "memory/embed.h"
#include "memory/fact_vectors.h"
#include "storage/store.h"
#include "storage/store_profile.h"
#include "storage/vector_blob.h"
#include "util/parts_at_once.h"
#include "util/random.h"
#include "util/textutil.h"
#include "util/utf8.h"

namespace orvane::memory {

namespace {

// Facts one thread scans or scores at a time.
constexpr std::size_t kScanBlockRows = 625;

// The helpers are internal and always inlined, so the ABI note on passing
// 32-byte vectors does not apply to them.
#pragma GCC diagnostic ignored "-Wpsabi"
__attribute__((target("avx2,fma,f16c"), always_inline)) inline float lane_sum(__m256 v) {
    const __m128 pairs = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 twos = _mm_add_ps(pairs, _mm_movehl_ps(pairs, pairs));
    return _mm_cvtss_f32(_mm_add_ss(twos, _mm_shuffle_ps(twos, twos, 1)));
}

__attribute__((target("avx2,fma,f16c"), always_inline)) inline __m256 half8(const std::uint16_t* p) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// out[r] = rows[r] · unit for `count` rows of `dimension` half-precision
// values, four rows at a time in eight lanes each, so that the loads of four
// streams are under way at once; the next four rows are fetched meanwhile,
// since the hardware's own prefetch stops at every 4 KiB.
__attribute__((target("avx2,fma,f16c"))) void dot_half_rows_f16c(const std::uint16_t* rows, std::size_t count,
                                                                 std::size_t dimension, const float* unit,
                                                                 float* out) {
    const std::size_t whole = dimension / 8 * 8;
    std::size_t r = 0;
    for (; r + 4 <= count; r += 4) {
        const std::uint16_t* a = rows + r * dimension;
        const std::uint16_t* ahead = a + 4 * dimension;
        __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
        for (std::size_t i = 0; i < whole; i += 8) {
            if (i % 32 == 0) {
                for (std::size_t q = 0; q < 4; ++q) {
                    _mm_prefetch(reinterpret_cast<const char*>(ahead + q * dimension + i), _MM_HINT_T0);
                }
            }
            const __m256 u = _mm256_loadu_ps(unit + i);
            s0 = _mm256_fmadd_ps(half8(a + i), u, s0);
            s1 = _mm256_fmadd_ps(half8(a + dimension + i), u, s1);
            s2 = _mm256_fmadd_ps(half8(a + 2 * dimension + i), u, s2);
            s3 = _mm256_fmadd_ps(half8(a + 3 * dimension + i), u, s3);
        }
        float t[4] = {lane_sum(s0), lane_sum(s1), lane_sum(s2), lane_sum(s3)};
        for (std::size_t i = whole; i < dimension; ++i) {
            for (std::size_t q = 0; q < 4; ++q) {
                t[q] += _cvtsh_ss(a[q * dimension + i]) * unit[i];
            }
        }
        for (std::size_t q = 0; q < 4; ++q) {
            out[r + q] = t[q];
        }
    }
    for (; r < count; ++r) {
        const std::uint16_t* a = rows + r * dimension;
        float sum = 0.0F;
        for (std::size_t i = 0; i < dimension; ++i) {
            sum += _cvtsh_ss(a[i]) * unit[i];
        }
        out[r] = sum;
    }
}

void dot_half_rows(const std::uint16_t* rows, std::size_t count, std::size_t dimension, const float* unit,
                   float* out) {
    static const bool f16c =
        __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
    if (f16c) {
        dot_half_rows_f16c(rows, count, dimension, unit, out);
        return;
    }
    std::vector<float> row(dimension);
    for (std::size_t r = 0; r < count; ++r) {
        storage::halves_into_f32s(std::span(rows + r * dimension, dimension), row);
        float sum = 0.0F;
        for (std::size_t i = 0; i < dimension; ++i) {
            sum += row[i] * unit[i];
        }
        out[r] = sum;
    }
}

// task(first, end) over facts [0, count) in blocks, on the encoder's threads.
void in_fact_blocks(std::size_t count, const std::function<void(std::size_t, std::size_t)>& task) {
    run_on_encoder_threads((count + kScanBlockRows - 1) / kScanBlockRows, [&](std::size_t block) {
        const std::size_t first = block * kScanBlockRows;
        task(first, std::min(count, first + kScanBlockRows));
    });
}

constexpr std::string_view kTitleProfile =
    "确凿记忆｜你关于 TA 的了解（画像：TA 是谁 + 你对我们关系的判断，可自然提起）";
constexpr std::string_view kTitleAgreements = "确凿记忆｜你们之间的长期约定（常驻规则，可自然提起）";
constexpr std::string_view kVagueTemplate =
    "\n\n【模糊潜意识】（以下你只有一点朦胧印象。{}，绝不要主动提起或逐条追问，更别当成事实断言。）";
constexpr std::string_view kRulesText =
    "\n\n关于这些记忆怎么用：\n- 「确凿记忆」是你清楚记得的，可以自然流露，但别像数据库罗列。\n- "
    "「模糊潜意识」里的内容你已经记不清：只有当 TA "
    "主动聊到相关话题时，才可以表现出『好像有点印象』的感觉；不要主动求证、不要质问『你是不是说过…』、不要在"
    "无关时提起。\n- "
    "具体的共同经历/事件（哪天一起做了什么事、上次吵架、那次旅行……）**不在这份常驻记忆里**：TA "
    "提到具体共同事件，或你想引用某次共同经历时，先调 recall "
    "工具去翻事件档案（翻不到就直说记不清，别编）。\n- TA 问起『你怎么看我/你记得我什么』时：画像说 TA "
    "是谁、你如何看这段关系，约定说你们长期承诺过什么，照实际关系亲近程度自然流露。";

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

double clamp_unit(double value) {
    return std::clamp(value, 0.0, 1.0);
}

double recency_after(std::int64_t since, std::int64_t now) {
    const double hours = std::max(0.0, static_cast<double>(now - since) / 3600.0);
    return std::exp(-hours / 72.0);
}

double recency_of(std::int64_t created_at, std::int64_t last_reinforced, std::int64_t now) {
    return recency_after(std::max(created_at, last_reinforced), now);
}

double decayed(const ScoreTerms& terms, std::int64_t now) {
    if (terms.half_life_days == 0.0) {
        return terms.strength;
    }
    const double days = std::max(0.0, static_cast<double>(now - terms.last_reinforced) / 86400.0);
    return terms.strength * std::exp2(-days / terms.half_life_days);
}

ScoreTerms profile_terms(const storage::UserProfileItem& item) {
    const bool lasting = item.tier == 3 || item.core;
    return ScoreTerms{std::max(item.created_at, item.last_reinforced), item.last_reinforced, item.strength,
                      lasting          ? 0.0
                      : item.tier == 2 ? 60.0
                                       : 7.0};
}

ScoreTerms score_terms(const MemoryCandidate& candidate) {
    return std::visit(Overloaded{[](const storage::UserProfileItem& item) { return profile_terms(item); },
                                 [](const storage::Impression& impression) {
                                     return ScoreTerms{
                                         std::max(impression.created_at, impression.last_reinforced),
                                         impression.last_reinforced, impression.strength,
                                         impression.mentions >= 3 ? 60.0 : 7.0};
                                 }},
                      candidate);
}

double profile_strength(const storage::UserProfileItem& item, std::int64_t now) {
    return decayed(profile_terms(item), now);
}

double score_of(const ScoreTerms& terms, double similarity, double valence, std::int64_t now,
                double target_valence) {
    return 0.34 * recency_after(terms.recency_from, now) + 0.33 * clamp_unit(decayed(terms, now)) +
           0.33 * clamp_unit(similarity) + 0.08 * (1.0 - std::abs(valence - target_valence));
}

std::vector<ScoreTerms> terms_of(std::span<const MemoryCandidate> candidates) {
    std::vector<ScoreTerms> terms;
    terms.reserve(candidates.size());
    for (const auto& candidate : candidates) {
        terms.push_back(score_terms(candidate));
    }
    return terms;
}

const std::string& candidate_text(const MemoryCandidate& candidate) {
    return std::visit(
        Overloaded{
            [](const storage::UserProfileItem& item) -> const std::string& { return item.content; },
            [](const storage::Impression& impression) -> const std::string& { return impression.text; }},
        candidate);
}

void log_top(std::string_view persona_id, std::span<const ScoredMemory> ranked) {
    if (ranked.empty() || !spdlog::should_log(spdlog::level::debug)) {
        return;
    }
    std::string top;
    for (std::size_t i = 0; i < std::min<std::size_t>(5, ranked.size()); ++i) {
        if (i > 0) {
            top += ' ';
        }
        const bool profile = std::holds_alternative<storage::UserProfileItem>(ranked[i].candidate);
        top += fmt::format("{}:{:.3f}", profile ? "profile" : "imp", ranked[i].score);
    }
    spdlog::debug("[memory-retrieval] {} top5 {}", persona_id, top);
}

storage::UserProfileItem as_profile_item(const ScoredMemory& memory, std::string_view persona_id) {
    if (const auto* item = std::get_if<storage::UserProfileItem>(&memory.candidate)) {
        return *item;
    }
    const auto& impression = std::get<storage::Impression>(memory.candidate);
    return storage::UserProfileItem{impression.id,
                                    std::string(persona_id),
                                    "user",
                                    std::string(kProfileSections[0]),
                                    impression.text,
                                    "",
                                    impression.strength,
                                    impression.mentions,
                                    false,
                                    1,
                                    impression.created_at,
                                    impression.last_reinforced};
}

std::string join(std::span<const std::string> parts, std::string_view separator) {
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            joined += separator;
        }
        joined += parts[i];
    }
    return joined;
}

std::vector<double> valences_of(std::span<const MemoryCandidate> candidates,
                                const std::unordered_map<std::int64_t, double>& profile_valences) {
    std::vector<double> valences;
    valences.reserve(candidates.size());
    for (const auto& candidate : candidates) {
        if (const auto* item = std::get_if<storage::UserProfileItem>(&candidate)) {
            auto found = profile_valences.find(item->id);
            valences.push_back(found != profile_valences.end() ? found->second : 0.0);
        } else {
            valences.push_back(std::get<storage::Impression>(candidate).valence);
        }
    }
    return valences;
}

std::vector<ScoredMemory> rank_with_valences(std::span<const MemoryCandidate> candidates,
                                             std::span<const ScoreTerms> terms,
                                             std::span<const double> similarities,
                                             std::span<const double> valences, std::int64_t now,
                                             std::size_t k, double target_valence) {
    if (k == 0) {
        return {};
    }
    // Scores and indices only: the facts themselves are copied for the k kept.
    // The scores (a decay per fact) in blocks on the encoder's threads.
    std::vector<std::pair<double, std::size_t>> order(candidates.size());
    in_fact_blocks(candidates.size(), [&](std::size_t first, std::size_t end) {
        for (std::size_t i = first; i < end; ++i) {
            const double similarity = i < similarities.size() ? similarities[i] : kNeutralSimilarity;
            order[i] = {score_of(terms[i], similarity, valences[i], now, target_valence), i};
        }
    });
    // Best first, ties in candidate order: the order of a stable sort, found
    // by partial selection. The entries at or above the sure-keep score come
    // first in that order and need no draw.
    const auto better = [](const auto& a, const auto& b) {
        return a.first > b.first || (a.first == b.first && a.second < b.second);
    };
    const auto below = std::partition(order.begin(), order.end(),
                                      [](const auto& entry) { return entry.first >= kSureKeepScore; });
    const auto sure = static_cast<std::size_t>(below - order.begin());
    const auto taken = order.begin() + static_cast<std::ptrdiff_t>(std::min(k, sure));
    std::partial_sort(order.begin(), taken, below, better);
    std::vector<ScoredMemory> ranked;
    auto keep = [&](std::size_t index, double score) {
        ranked.push_back(ScoredMemory{candidate_text(candidates[index]), candidates[index], score});
    };
    for (auto it = order.begin(); it != taken; ++it) {
        keep(it->second, it->first);
    }
    // Every entry under the sure-keep score draws, even once k are kept; the
    // draws go to them best first. Only as many of them are put in that
    // order, a few at a time, as are looked at before k are kept: a full
    // sort of 10,000 cost more than the rest of the ranking after the scores.
    std::vector<double> draws(static_cast<std::size_t>(order.end() - below));
    util::random_units(draws);
    constexpr std::ptrdiff_t kOrderedAtATime = 64;
    auto ordered = below;
    for (auto it = below; it != order.end() && ranked.size() < k; ++it) {
        if (it == ordered) {
            ordered += std::min(kOrderedAtATime, order.end() - ordered);
            std::partial_sort(it, ordered, order.end(), better);
        }
        if (draws[static_cast<std::size_t>(it - below)] < 4.0 * it->first) {
            keep(it->second, it->first);
        }
    }
    return ranked;
}

}  // namespace

MemoryFacts memory_facts(storage::Store& store, std::string_view persona_id) {
    MemoryFacts facts;
    if (auto impressions = store.profile().list_impressions(persona_id)) {
        for (auto& impression : *impressions) {
            facts.candidates.emplace_back(std::move(impression));
        }
    }
    // Items and valences in one read: one pass over the table, one snapshot.
    if (auto items = store.profile().list_user_profile_valenced(persona_id)) {
        for (auto& [item, valence] : *items) {
            if (valence) {
                facts.profile_valences.emplace(item.id, *valence);
            }
            facts.candidates.emplace_back(std::move(item));
        }
    }
    return facts;
}

std::size_t FactMirror::memory_bytes() const {
    std::size_t bytes = sizeof(*this) + rows.capacity() * sizeof(std::uint16_t) +
                        valences.capacity() * sizeof(double) + terms.capacity() * sizeof(ScoreTerms) +
                        texts.capacity() * sizeof(std::string) +
                        facts.candidates.capacity() * sizeof(MemoryCandidate) + model_key.capacity();
    for (const std::string& text : texts) {
        bytes += text.capacity() + 1;
    }
    for (const auto& candidate : facts.candidates) {
        bytes += std::visit(
            Overloaded{[](const storage::UserProfileItem& item) {
                           return item.persona_id.capacity() + item.owner.capacity() +
                                  item.category.capacity() + item.content.capacity() +
                                  item.topic_key.capacity() + 5;
                       },
                       [](const storage::Impression& impression) { return impression.text.capacity() + 1; }},
            candidate);
    }
    // A node of the valence table: its pair, the next pointer and the hash.
    bytes +=
        facts.profile_valences.size() * (sizeof(std::pair<const std::int64_t, double>) + 2 * sizeof(void*)) +
        facts.profile_valences.bucket_count() * sizeof(void*);
    return bytes;
}

namespace {

// Mirrors of the stores and personas met lately; a store that went away
// leaves its mirrors to be pushed out by newer ones.
constexpr std::size_t kKeptMirrors = 16;

class FactMirrors {
public:
    std::shared_ptr<const FactMirror> find(const storage::Store* store, std::string_view persona_id,
                                           std::uint64_t version) {
        std::lock_guard lock(mutex_);
        auto found = entries_.find(Key{store, std::string(persona_id)});
        if (found == entries_.end() || found->second.version != version) {
            return nullptr;
        }
        found->second.used = ++clock_;
        return found->second.mirror;
    }

    // The kept mirror whatever its version, for the vectors of unchanged texts.
    std::shared_ptr<const FactMirror> previous(const storage::Store* store, std::string_view persona_id) {
        std::lock_guard lock(mutex_);
        auto found = entries_.find(Key{store, std::string(persona_id)});
        return found != entries_.end() ? found->second.mirror : nullptr;
    }

    void keep(const storage::Store* store, std::string_view persona_id, std::uint64_t version,
              std::shared_ptr<const FactMirror> mirror) {
        std::lock_guard lock(mutex_);
        entries_[Key{store, std::string(persona_id)}] = Entry{version, std::move(mirror), ++clock_};
        while (entries_.size() > kKeptMirrors) {
            auto oldest =
                std::min_element(entries_.begin(), entries_.end(),
                                 [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
            entries_.erase(oldest);
        }
    }

    void clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }

private:
    using Key = std::pair<const storage::Store*, std::string>;
    struct Entry {
        std::uint64_t version = 0;
        std::shared_ptr<const FactMirror> mirror;
        std::uint64_t used = 0;
    };
    std::mutex mutex_;  // guards everything below
    std::map<Key, Entry> entries_;
    std::uint64_t clock_ = 0;
};

FactMirrors& mirrors() {
    static FactMirrors instance;
    return instance;
}

// Row i of the matrix: the vector divided by its length, or zeros for a
// vector of another width, too short or not finite (it matches nothing).
void put_unit_row(std::span<const float> vector, std::span<float> row) {
    if (vector.size() != row.size()) {
        return;
    }
    double squares = 0.0;
    for (float x : vector) {
        squares += static_cast<double>(x) * x;
    }
    const double length = std::sqrt(squares);
    if (!std::isfinite(length) || !(length > std::ldexp(1.0, -23))) {
        return;
    }
    for (std::size_t i = 0; i < row.size(); ++i) {
        row[i] = static_cast<float>(vector[i] / length);
    }
}

// The same into a mirror's row of half-precision values.
void put_unit_row(std::span<const float> vector, std::span<std::uint16_t> row) {
    thread_local std::vector<float> unit;
    unit.assign(row.size(), 0.0F);
    put_unit_row(vector, std::span<float>(unit));
    storage::f32s_into_halves(unit, row);
}

// At most this many parts fill a mirror's rows at once, each of at least
// this many rows.
constexpr std::size_t kFillParts = 4;
constexpr std::size_t kRowsPerFillPart = 2048;

bool has_vectors_of(const FactMirror* mirror, const Embedder& model) {
    return mirror != nullptr && mirror->dimension == model.dimension() &&
           mirror->model_key == model.model_key();
}

// The mirror's rows from the previous mirror's vectors of the same texts,
// then from the model's stored vectors read ahead, then the stored (looked
// up) or freshly embedded ones; false when embedding failed.
bool fill_vectors(FactMirror& mirror, storage::Store& store, const std::shared_ptr<const Embedder>& model,
                  const FactMirror* previous, storage::StoredFactVectorTable read_ahead) {
    const std::size_t dimension = model->dimension();
    const std::size_t count = mirror.texts.size();
    mirror.rows.assign(count * dimension, 0);
    std::vector<char> filled(count, 0);
    // Rows of other texts' vectors, by text; each fills every row of its text.
    // A whole mirror's rows at a start are filled in parts at once.
    const std::size_t parts = std::clamp<std::size_t>(
        std::min<std::size_t>(count / kRowsPerFillPart, std::thread::hardware_concurrency()), 1, kFillParts);
    auto fill_from = [&](const auto& source) {
        util::run_parts_at_once(parts, [&](std::size_t part) {
            const auto [first, end] = util::part_bounds(count, parts, part);
            for (std::size_t i = first; i < end; ++i) {
                auto found = source.find(mirror.texts[i]);
                if (filled[i] != 0 || found == source.end()) {
                    continue;
                }
                const auto row = std::span<std::uint16_t>(mirror.rows).subspan(i * dimension, dimension);
                // Another mirror's row is unit already; a stored vector is made so.
                if constexpr (std::is_same_v<std::remove_cvref_t<decltype(found->second)>,
                                             const std::uint16_t*>) {
                    std::copy(found->second, found->second + dimension, row.begin());
                } else {
                    put_unit_row(std::span<const float>(found->second, dimension), row);
                }
                filled[i] = 1;
            }
        });
    };
    if (has_vectors_of(previous, *model)) {
        std::unordered_map<std::string_view, const std::uint16_t*> old_rows;
        for (std::size_t i = 0; i < previous->texts.size(); ++i) {
            old_rows.emplace(previous->texts[i], previous->rows.data() + i * dimension);
        }
        fill_from(old_rows);
    }
    if (read_ahead.size() > 0) {
        std::unordered_map<std::string_view, const float*> stored;
        stored.reserve(read_ahead.size());
        read_ahead.for_each([&](std::string_view text, std::span<const float> vector) {
            // A vector of another width is not this model's, whatever its key says.
            if (vector.size() == dimension) {
                stored.emplace(text, vector.data());
            }
        });
        fill_from(stored);
    }
    std::vector<std::string> missing;
    std::vector<std::size_t> missing_rows;
    for (std::size_t i = 0; i < count; ++i) {
        if (filled[i] == 0) {
            missing.push_back(mirror.texts[i]);
            missing_rows.push_back(i);
        }
    }
    if (!missing.empty()) {
        auto vectors = fact_vectors(store, model, missing);
        if (!vectors || vectors->size() != missing.size()) {
            return false;
        }
        for (std::size_t j = 0; j < missing.size(); ++j) {
            put_unit_row(
                (*vectors)[j],
                std::span<std::uint16_t>(mirror.rows).subspan(missing_rows[j] * dimension, dimension));
        }
    }
    mirror.dimension = dimension;
    mirror.model_key = model->model_key();
    return true;
}

// Similarities of the last query texts against the mirrors they were asked
// of: the same text asked again (the prompt's memory section and the recall
// tool, a retried turn) is not scanned again while the mirror is current.
class RecentSimilarities {
public:
    using Values = std::shared_ptr<const std::vector<double>>;

    Values find(const std::shared_ptr<const FactMirror>& mirror, std::string_view query) {
        std::lock_guard lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->query == query && it->mirror.lock() == mirror) {
                std::rotate(entries_.begin(), it, it + 1);
                return entries_.front().values;
            }
        }
        return nullptr;
    }

    void remember(const std::shared_ptr<const FactMirror>& mirror, std::string_view query, Values values) {
        std::lock_guard lock(mutex_);
        entries_.insert(entries_.begin(), Entry{mirror, std::string(query), std::move(values)});
        if (entries_.size() > kEntries) {
            entries_.pop_back();
        }
    }

private:
    static constexpr std::size_t kEntries = 8;
    struct Entry {
        // Weak: a new mirror at a freed one's address is not the old one.
        std::weak_ptr<const FactMirror> mirror;
        std::string query;
        Values values;
    };
    std::mutex mutex_;            // guards entries_
    std::vector<Entry> entries_;  // most recently used first
};

RecentSimilarities& recent_similarities() {
    static RecentSimilarities instance;
    return instance;
}

// One similarity per candidate of the mirror; the neutral one for all
// without a query, a model, the mirror's vectors or the query's vector.
std::vector<double> scan_similarities(const FactMirror& mirror, std::string_view query,
                                      const std::shared_ptr<const Embedder>& model) {
    const std::size_t count = mirror.facts.candidates.size();
    std::vector<double> neutral(count, kNeutralSimilarity);
    if (count == 0 || !model || mirror.dimension == 0 || mirror.model_key != model->model_key() ||
        util::trim_white_space(query).empty()) {
        return neutral;
    }
    auto vector = query_vector(model, query);
    if (!vector || vector->size() != mirror.dimension) {
        return neutral;
    }
    std::vector<float> unit(mirror.dimension, 0.0F);
    put_unit_row(*vector, unit);
    std::vector<float> dots(count);
    // The scan reads the whole matrix (10 MiB at 10,000 facts): in blocks
    // on the encoder's threads, which one core's memory bandwidth limits.
    in_fact_blocks(count, [&](std::size_t first, std::size_t end) {
        dot_half_rows(mirror.rows.data() + first * mirror.dimension, end - first, mirror.dimension,
                      unit.data(), dots.data() + first);
    });
    return std::vector<double>(dots.begin(), dots.end());
}

RecentSimilarities::Values mirror_similarities(const std::shared_ptr<const FactMirror>& mirror,
                                               std::string_view query,
                                               const std::shared_ptr<const Embedder>& model) {
    // Only what the mirror's own model answered is kept: without it (or
    // with another) every similarity is the neutral one.
    const bool its_model = model && has_vectors_of(mirror.get(), *model);
    if (its_model) {
        if (auto kept = recent_similarities().find(mirror, query)) {
            return kept;
        }
    }
    auto values = std::make_shared<const std::vector<double>>(scan_similarities(*mirror, query, model));
    if (its_model) {
        recent_similarities().remember(mirror, query, values);
    }
    return values;
}

// Whether a kept mirror answers for this model (any mirror without one).
bool serves(const std::shared_ptr<const FactMirror>& kept, const std::shared_ptr<const Embedder>& model) {
    return kept && (!model || (kept->dimension != 0 && kept->model_key == model->model_key()));
}

}  // namespace

std::shared_ptr<const FactMirror> fact_mirror(storage::Store& store, std::string_view persona_id,
                                              const std::shared_ptr<const Embedder>& model) {
    // Read before the rows: a write after this read moves the version, so
    // the mirror built below is read again next time.
    const std::uint64_t version = store.profile_version();
    auto kept = mirrors().find(&store, persona_id, version);
    if (serves(kept, model)) {
        return kept;
    }
    auto mirror = std::make_shared<FactMirror>();
    const auto previous = kept ? kept : mirrors().previous(&store, persona_id);
    // With no mirror to reuse, nearly every stored vector is wanted: they
    // are read whole in one pass, on the store's readers while the facts are
    // read here (a read that fails only leaves them to be looked up).
    storage::StoredFactVectorTable read_ahead;
    {
        std::optional<std::jthread> vectors_read;
        if (model && !has_vectors_of(previous.get(), *model)) {
            vectors_read.emplace([&store, &model, &read_ahead] {
                if (auto read = store.profile().all_fact_vectors(model->model_key())) {
                    read_ahead = std::move(*read);
                } else {
                    spdlog::warn("[memory] 读取已存事实向量失败（逐条查找）: {}",
                                 util::clip_text(read.error().display(), 120));
                }
            });
        }
        mirror->facts = memory_facts(store, persona_id);
    }
    mirror->valences = valences_of(mirror->facts.candidates, mirror->facts.profile_valences);
    mirror->terms = terms_of(mirror->facts.candidates);
    mirror->texts.reserve(mirror->facts.candidates.size());
    for (const auto& candidate : mirror->facts.candidates) {
        mirror->texts.emplace_back(util::utf8_prefix(candidate_text(candidate), kEmbeddedFactChars));
    }
    if (model) {
        if (!fill_vectors(*mirror, store, model, previous.get(), std::move(read_ahead))) {
            mirror->rows.clear();
            return mirror;  // not kept: the next query tries again
        }
    }
    mirrors().keep(&store, persona_id, version, mirror);
    return mirror;
}

void clear_fact_mirrors() {
    mirrors().clear();
}

float cosine_similarity(std::span<const float> a, std::span<const float> b) {
    if (a.size() != b.size()) {
        return 0.0F;
    }
    // Eight running sums each: the same result for the same pair wherever it
    // is computed, and no chain of dependent additions over the whole vector.
    constexpr std::size_t kLanes = 8;
    std::array<float, kLanes> dot{};
    std::array<float, kLanes> norm_a{};
    std::array<float, kLanes> norm_b{};
    const std::size_t whole = a.size() - a.size() % kLanes;
    for (std::size_t i = 0; i < whole; i += kLanes) {
        for (std::size_t lane = 0; lane < kLanes; ++lane) {
            dot[lane] += a[i + lane] * b[i + lane];
            norm_a[lane] += a[i + lane] * a[i + lane];
            norm_b[lane] += b[i + lane] * b[i + lane];
        }
    }
    for (std::size_t i = whole; i < a.size(); ++i) {
        dot[i - whole] += a[i] * b[i];
        norm_a[i - whole] += a[i] * a[i];
        norm_b[i - whole] += b[i] * b[i];
    }
    float d = 0.0F;
    float na = 0.0F;
    float nb = 0.0F;
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
        d += dot[lane];
        na += norm_a[lane];
        nb += norm_b[lane];
    }
    const float lengths = std::sqrt(na) * std::sqrt(nb);
    const float cosine = d / lengths;
    if (!(lengths > std::ldexp(1.0F, -23)) || !std::isfinite(cosine)) {
        return 0.0F;
    }
    return cosine;
}

std::vector<double> candidate_similarities(std::string_view query,
                                           std::span<const MemoryCandidate> candidates) {
    // The model is not loaded for what needs no embedding.
    if (candidates.empty() || util::trim_white_space(query).empty()) {
        return std::vector<double>(candidates.size(), kNeutralSimilarity);
    }
    return candidate_similarities(query, candidates, embedder());
}

std::vector<double> candidate_similarities(std::string_view query,
                                           std::span<const MemoryCandidate> candidates,
                                           const std::shared_ptr<const Embedder>& model) {
    std::vector<double> neutral(candidates.size(), kNeutralSimilarity);
    if (candidates.empty() || util::trim_white_space(query).empty() || !model) {
        return neutral;
    }
    auto query_vector = embed_text(*model, query);
    if (!query_vector) {
        return neutral;
    }
    std::vector<std::string> texts;
    texts.reserve(candidates.size());
    for (const auto& candidate : candidates) {
        texts.emplace_back(util::utf8_prefix(candidate_text(candidate), kEmbeddedFactChars));
    }
    auto vectors = embed_batch(*model, texts);
    if (!vectors || vectors->size() != candidates.size()) {
        return neutral;
    }
    std::vector<double> similarities;
    similarities.reserve(candidates.size());
    for (const auto& vector : *vectors) {
        similarities.push_back(cosine_similarity(*query_vector, vector));
    }
    return similarities;
}

double decayed_strength(const MemoryCandidate& candidate, std::int64_t now) {
    return decayed(score_terms(candidate), now);
}

double memory_score(const MemoryCandidate& candidate, double similarity, double valence, std::int64_t now,
                    double target_valence) {
    return score_of(score_terms(candidate), similarity, valence, now, target_valence);
}

std::vector<ScoredMemory> rank_memories(std::span<const MemoryCandidate> candidates,
                                        std::span<const double> similarities,
                                        const std::unordered_map<std::int64_t, double>& profile_valences,
                                        std::int64_t now, std::size_t k, double target_valence) {
    if (k == 0) {
        return {};
    }
    return rank_with_valences(candidates, terms_of(candidates), similarities,
                              valences_of(candidates, profile_valences), now, k, target_valence);
}

std::vector<ScoredMemory> retrieve_memories(storage::Store& store, std::string_view persona_id,
                                            std::string_view query, std::int64_t now, std::size_t k,
                                            double target_valence) {
    // The model is not loaded for what needs no embedding.
    const bool wants_vectors = k > 0 && !util::trim_white_space(query).empty();
    return retrieve_memories(store, persona_id, query, now, k, target_valence,
                             wants_vectors ? embedder() : nullptr);
}

std::vector<ScoredMemory> retrieve_memories(storage::Store& store, std::string_view persona_id,
                                            std::string_view query, std::int64_t now, std::size_t k,
                                            double target_valence,
                                            const std::shared_ptr<const Embedder>& model) {
    if (k == 0) {
        return {};
    }
    // The query's embedding, the scan and the scores run as one call on the
    // encoder's threads, which wait between them awake; it begins here, so
    // that they are awake by the first product.
    const EncoderThreadsCall call;
    std::shared_ptr<const FactMirror> mirror;
    {
        // A mirror to build first (the first query after a start): the query
        // is embedded meanwhile, into the cache its scan looks in.
        std::optional<std::jthread> embedding;
        if (model && !util::trim_white_space(query).empty() &&
            !serves(mirrors().find(&store, persona_id, store.profile_version()), model)) {
            embedding.emplace([&model, query] { (void)query_vector(model, query); });
        }
        mirror = fact_mirror(store, persona_id, model);
    }
    const MemoryFacts& facts = mirror->facts;
    if (facts.candidates.empty()) {
        return {};
    }
    const auto similarities = mirror_similarities(mirror, query, model);
    auto ranked = rank_with_valences(facts.candidates, mirror->terms, *similarities, mirror->valences, now, k,
                                     target_valence);
    log_top(persona_id, ranked);
    return ranked;
}

std::vector<storage::UserProfileItem> select_memories(storage::Store& store, std::string_view persona_id,
                                                      std::string_view query, std::int64_t now,
                                                      double target_valence) {
    std::vector<storage::UserProfileItem> items;
    for (const auto& memory :
         retrieve_memories(store, persona_id, query, now, kSelectedMemories, target_valence)) {
        items.push_back(as_profile_item(memory, persona_id));
    }
    return items;
}

double fact_decay_weight(const storage::UserProfileItem& item, std::int64_t now) {
    return 0.33 * clamp_unit(profile_strength(item, now)) +
           0.34 * recency_of(item.created_at, item.last_reinforced, now) + 0.33 * kNeutralSimilarity;
}

FactGroups group_profile_facts(std::span<const storage::UserProfileItem> items,
                               std::span<const std::string_view> section_names, std::int64_t now) {
    FactGroups groups;
    if (section_names.empty()) {
        return groups;
    }
    for (const auto& name : section_names) {
        std::vector<const storage::UserProfileItem*> members;
        for (const auto& item : items) {
            const bool named =
                std::find(section_names.begin(), section_names.end(), item.category) != section_names.end();
            if ((named ? std::string_view(item.category) : section_names.front()) == name) {
                members.push_back(&item);
            }
        }
        if (members.empty()) {
            continue;
        }
        std::vector<std::pair<double, const storage::UserProfileItem*>> weighted;
        for (const auto* item : members) {
            weighted.emplace_back(fact_decay_weight(*item, now), item);
        }
        std::stable_sort(weighted.begin(), weighted.end(),
                         [](const auto& a, const auto& b) { return a.first > b.first; });
        std::vector<std::string> confirmed;
        for (const auto& [weight, item] : weighted) {
            const double strength = profile_strength(*item, now);
            if (item->tier == 3 || item->core || strength >= kConfirmedStrength) {
                confirmed.push_back(item->content);
            } else if (strength >= kVagueStrength) {
                groups.vague.push_back(item->content);
            }
        }
        if (!confirmed.empty()) {
            groups.sections.push_back(SectionItems{std::string(name), {join(confirmed, "；")}});
        }
    }
    return groups;
}

ProfileBlock render_profile_block(std::span<const storage::UserProfileItem> items, std::int64_t now) {
    std::vector<storage::UserProfileItem> user_side;
    std::vector<storage::UserProfileItem> agreements;
    for (const auto& item : items) {
        if (item.owner != "character") {
            user_side.push_back(item);
        } else if (item.category == kAgreementSection) {
            agreements.push_back(item);
        }
    }
    const std::array<std::string_view, 1> agreement_names{kAgreementSection};
    FactGroups user_groups = group_profile_facts(user_side, kProfileSections, now);
    FactGroups agreement_groups = group_profile_facts(agreements, agreement_names, now);

    ProfileBlock block;
    std::int64_t budget = kMemoryBudgetChars;
    std::vector<std::string> overflow;
    fit_section_lines(user_groups.sections, budget, block.profile_lines, overflow);
    fit_section_lines(agreement_groups.sections, budget, block.agreement_lines, overflow);
    block.vague_lines = std::move(user_groups.vague);
    block.vague_lines.insert(block.vague_lines.end(), agreement_groups.vague.begin(),
                             agreement_groups.vague.end());
    block.vague_lines.insert(block.vague_lines.end(), overflow.begin(), overflow.end());
    block.has_items = !items.empty();
    return block;
}

std::string render_memory_blocks(std::string_view prompt, const ProfileBlock& block) {
    std::string text(prompt);
    std::int64_t budget = kMemoryBudgetChars;
    append_titled_section(budget, text, kTitleProfile, block.profile_lines);
    append_titled_section(budget, text, kTitleAgreements, block.agreement_lines);
    if (!block.vague_lines.empty()) {
        std::vector<std::string> trimmed;
        for (const auto& line : block.vague_lines) {
            trimmed.emplace_back(util::trim_white_space(line));
        }
        std::string joined = join(trimmed, "；");
        if (!joined.empty() && budget > 0) {
            text += fmt::format(fmt::runtime(kVagueTemplate), joined);
        }
    }
    if (block.has_items) {
        text += kRulesText;
    }
    return text;
}

std::string build_memory_context(std::string_view prompt, storage::Store& store, std::string_view persona_id,
                                 std::string_view query, std::int64_t now) {
    const double target_valence = character::load_emotion_state(store, persona_id).pad.v;
    auto items = select_memories(store, persona_id, query, now, target_valence);
    if (items.empty()) {
        return std::string(prompt);
    }
    return render_memory_blocks(prompt, render_profile_block(items, now));
}

}  // namespace orvane::memory
