// Ranking remembered facts against a query, as each prompt's memory section
// and the recall tool do, over 1,000 and 10,000 facts, from the persona's
// mirror of facts and vectors in memory. BM_MemoryRetrieval's counters say
// what each figure is; its yardstick, measured in the same run, is the query
// read from the database (facts and stored vectors) as before the mirror.
// The first query with no vector stored yet, which embeds every fact, is
// measured at 1,000 facts. Two parts of a query are measured apart and need
// no model: ranking from the mirror (an empty query), and scoring alone.
//
// Needs an embedding model directory: --model-dir=DIR, or the environment
// variable ORVANE_BENCH_MODEL_DIR; without one only the two parts run.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "memory/embed.h"
#include "memory/fact_vectors.h"
#include "memory/retrieval.h"
#include "platform/headless/memory_key_store.h"
#include "storage/raw_connection.h"
#include "storage/sql.h"
#include "storage/store.h"
#include "storage/store_profile.h"
#include "util/clock.h"
#include "util/textutil.h"
#include "util/utf8.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPersona = "bench";
constexpr std::string_view kQuery = "周末想和你一起去看海，顺便拍点照片";

std::optional<fs::path>& model_dir() {
    static std::optional<fs::path> dir;
    return dir;
}

// Varied facts of 10 to 60 characters, all different.
std::string fact_text(std::size_t i) {
    static const char* const kParts[] = {"喜欢", "周末", "猫",   "加班", "奶茶", "跑步", "考研", "画画",
                                         "杭州", "电影", "早起", "下雨", "咖啡", "旅行", "妈妈", "游戏"};
    std::string text = fmt::format("第{}条：", i);
    std::uint32_t state = static_cast<std::uint32_t>(i) * 2654435761u + 1;
    const std::size_t words = 3 + state % 15;
    for (std::size_t w = 0; w < words; ++w) {
        state = state * 1664525u + 1013904223u;
        text += kParts[state >> 28];
    }
    return text;
}

// A store in a temporary directory holding `count` facts: nine profile items
// for each impression.
class FactStore {
public:
    explicit FactStore(std::size_t count) {
        std::string pattern = (fs::temp_directory_path() / "orvane-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            return;
        }
        dir_ = pattern;
        if (!reopen()) {
            return;
        }
        const std::int64_t now = orvane::util::now_secs();
        auto filled = store_->with_connection([&](orvane::storage::sql::Connection& c) {
            auto tx = orvane::storage::sql::Transaction::begin(c);
            if (!tx) {
                return false;
            }
            for (std::size_t i = 0; i < count; ++i) {
                const std::int64_t last = now - static_cast<std::int64_t>(i % 90) * 86400;
                auto written =
                    i % 10 == 0
                        ? orvane::storage::sql::execute(
                              c,
                              "INSERT INTO impressions (persona_id, text, strength, mentions, created_at, "
                              "last_reinforced, valence) VALUES (?1, ?2, 0.5, 1, ?3, ?3, 0.1)",
                              kPersona, fact_text(i), last)
                        : orvane::storage::sql::execute(
                              c,
                              "INSERT INTO user_profile (persona_id, owner, category, content, topic_key, "
                              "strength, mentions, core, tier, created_at, last_reinforced, valence) VALUES "
                              "(?1, 'user', '喜好与习惯', ?2, '', 0.6, 2, 0, 2, ?3, ?3, 0.2)",
                              kPersona, fact_text(i), last);
                if (!written) {
                    return false;
                }
            }
            return tx->commit().has_value();
        });
        if (!filled) {
            store_.reset();
        }
    }
    ~FactStore() {
        store_.reset();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    FactStore(const FactStore&) = delete;
    FactStore& operator=(const FactStore&) = delete;

    orvane::storage::Store* store() const { return store_.get(); }

    // Closes the database and opens it again, as a start of the program does.
    bool reopen() {
        store_.reset();
        auto opened = orvane::storage::Store::open(dir_ / "memory.db", keys_);
        if (!opened) {
            return false;
        }
        store_ = std::move(*opened);
        return true;
    }

private:
    fs::path dir_;
    orvane::platform::MemoryKeyStore keys_;
    std::shared_ptr<orvane::storage::Store> store_;
};

double millis(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// Plants a stored vector for every fact of the bench store, as if each had
// been embedded when it was written: pseudo-random unit vectors (the cost of
// a query does not depend on what the vectors hold), so building a store of
// 10,000 facts does not take minutes of embedding.
bool plant_fact_vectors(orvane::storage::Store& store, const orvane::memory::Embedder& model) {
    auto mirror = orvane::memory::fact_mirror(store, kPersona, nullptr);
    std::vector<orvane::storage::StoredFactVector> vectors;
    std::uint32_t state = 12345;
    for (const std::string& text : mirror->texts) {
        std::vector<float> v(model.dimension());
        double squares = 0.0;
        for (float& x : v) {
            state = state * 1664525u + 1013904223u;
            x = static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
            squares += static_cast<double>(x) * x;
        }
        for (float& x : v) {
            x = static_cast<float>(x / std::sqrt(squares));
        }
        vectors.push_back(orvane::storage::StoredFactVector{text, std::move(v)});
    }
    return store.profile().store_fact_vectors(model.model_key(), vectors).has_value();
}

// The model of --model-dir, or none with the benchmark skipped.
std::shared_ptr<const orvane::memory::Embedder> load_model(benchmark::State& state) {
    if (!model_dir()) {
        state.SkipWithError("no model directory: pass --model-dir=DIR or set ORVANE_BENCH_MODEL_DIR");
        return nullptr;
    }
    orvane::memory::set_embed_model_dir(*model_dir());
    auto model = orvane::memory::embedder();
    if (!model) {
        state.SkipWithError("the embedding model did not load");
    }
    return model;
}

// Args: facts, encoder threads. A store of that many facts with their
// vectors stored, the encoder on that many threads; false with the
// benchmark skipped.
bool planted_store(benchmark::State& state, const orvane::memory::Embedder& model,
                   std::optional<FactStore>& facts) {
    facts.emplace(static_cast<std::size_t>(state.range(0)));
    if (facts->store() == nullptr || !plant_fact_vectors(*facts->store(), model)) {
        state.SkipWithError("the fact store could not be built");
        return false;
    }
    orvane::memory::set_encoder_threads(static_cast<int>(state.range(1)));
    return true;
}

// What a query cost before the mirror, on the same stored vectors: the facts
// and their vectors read from the database, a cosine per fact, a full sort.
double query_from_the_database_ms(orvane::storage::Store& store,
                                  const std::shared_ptr<const orvane::memory::Embedder>& model,
                                  const std::string& query, std::int64_t now) {
    const auto start = Clock::now();
    auto facts = orvane::memory::memory_facts(store, kPersona);
    std::vector<std::string> texts;
    for (const auto& candidate : facts.candidates) {
        texts.emplace_back(orvane::util::utf8_prefix(std::visit(
                                                         [](const auto& fact) -> const std::string& {
                                                             if constexpr (requires { fact.content; }) {
                                                                 return fact.content;
                                                             } else {
                                                                 return fact.text;
                                                             }
                                                         },
                                                         candidate),
                                                     orvane::memory::kEmbeddedFactChars));
    }
    auto vectors = orvane::memory::fact_vectors(store, model, texts);
    auto q = orvane::memory::embed_text(*model, query);
    std::vector<double> similarities;
    for (const auto& v : vectors ? *vectors : std::vector<std::vector<float>>{}) {
        similarities.push_back(orvane::memory::cosine_similarity(*q, v));
    }
    std::vector<std::pair<double, std::size_t>> order;
    for (std::size_t i = 0; i < similarities.size(); ++i) {
        order.emplace_back(orvane::memory::memory_score(facts.candidates[i], similarities[i], 0.0, now, 0.15),
                           i);
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    benchmark::DoNotOptimize(order);
    return millis(Clock::now() - start);
}

// Args: facts, encoder threads. The timed loop is the warm query with a
// fresh query text each time (its embedding included). Counters: its p50 and
// p99; the same for a repeated query text (its vector kept); the first query
// after a start with the vectors stored (the mirror's build included); the
// next query after one fact was written, with the 16 MiB page cache and with
// SQLite's 2 MiB; the mirror's memory; and the yardstick of the same run,
// the query read from the database, with its ratio to the warm p50.
void BM_MemoryRetrieval(benchmark::State& state) {
    const auto model = load_model(state);
    std::optional<FactStore> facts;
    if (!model || !planted_store(state, *model, facts)) {
        return;
    }
    auto& store = *facts->store();
    const std::int64_t now = orvane::util::now_secs();
    std::size_t fresh = 0;
    auto next_query = [&] { return fmt::format("{}{}", kQuery, fresh++); };
    auto time_query = [&](const std::string& query) {
        const auto start = Clock::now();
        auto ranked = orvane::memory::retrieve_memories(store, kPersona, query, now, 30, 0.15);
        benchmark::DoNotOptimize(ranked);
        return millis(Clock::now() - start);
    };

    orvane::memory::clear_fact_mirrors();
    const double first_ms = time_query(next_query());
    const double mirror_mib =
        static_cast<double>(orvane::memory::fact_mirror(store, kPersona, nullptr)->memory_bytes()) /
        1048576.0;

    std::vector<double> yardstick;
    for (int i = 0; i < 5; ++i) {
        yardstick.push_back(query_from_the_database_ms(store, model, next_query(), now));
    }
    std::vector<double> repeated;
    const std::string same = next_query();
    (void)time_query(same);
    for (int i = 0; i < 200; ++i) {
        repeated.push_back(time_query(same));
    }
    auto after_a_write = [&] {
        std::vector<double> times;
        for (int i = 0; i < 5; ++i) {
            (void)store.profile().reinforce_user_profile(kPersona, "喜好与习惯",
                                                         fmt::format("新写下的第{}件事", fresh++), false);
            times.push_back(time_query(same));
        }
        return percentile(times, 0.5);
    };
    const double rebuild_ms = after_a_write();
    store.with_connection(
        [](orvane::storage::sql::Connection& c) { (void)c.exec("PRAGMA cache_size = -2000"); });
    const double rebuild_small_cache_ms = after_a_write();
    store.with_connection(
        [](orvane::storage::sql::Connection& c) { (void)c.exec("PRAGMA cache_size = -16384"); });
    (void)time_query(same);

    std::vector<double> warm;
    for (auto _ : state) {
        const std::string query = next_query();
        const double ms = time_query(query);
        warm.push_back(ms);
        state.SetIterationTime(ms / 1000.0);
    }
    const double p50 = percentile(warm, 0.50);
    const double yard = percentile(yardstick, 0.50);
    state.counters["warm_p50_ms"] = p50;
    state.counters["warm_p99_ms"] = percentile(warm, 0.99);
    state.counters["repeat_p50_ms"] = percentile(repeated, 0.50);
    state.counters["repeat_p99_ms"] = percentile(repeated, 0.99);
    state.counters["first_after_start_ms"] = first_ms;
    state.counters["after_write_ms"] = rebuild_ms;
    state.counters["after_write_2MiB_cache_ms"] = rebuild_small_cache_ms;
    state.counters["mirror_MiB"] = mirror_mib;
    state.counters["from_db_p50_ms"] = yard;
    state.counters["from_db_over_warm"] = p50 > 0.0 ? yard / p50 : 0.0;
    state.SetLabel(fmt::format("{} facts, query embedded on {} thread{}", state.range(0), state.range(1),
                               state.range(1) == 1 ? "" : "s"));
}
BENCHMARK(BM_MemoryRetrieval)
    ->Args({1000, 1})
    ->Args({10000, 1})
    ->Args({10000, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// The first query after a start of the program with every fact's vector
// stored: the database closed and opened again (the open not timed), the
// mirror built from it, the query embedded. Counters: the two reads that
// build the mirror, each timed alone after its own reopening.
void BM_MemoryFirstQueryAfterStart(benchmark::State& state) {
    const auto model = load_model(state);
    std::optional<FactStore> facts;
    if (!model || !planted_store(state, *model, facts)) {
        return;
    }
    const std::int64_t now = orvane::util::now_secs();
    std::size_t fresh = 0;
    std::vector<double> facts_read;
    std::vector<double> vectors_read;
    for (auto _ : state) {
        if (!facts->reopen()) {
            state.SkipWithError("the fact store could not be opened again");
            return;
        }
        orvane::memory::clear_fact_mirrors();
        const auto start = Clock::now();
        auto ranked = orvane::memory::retrieve_memories(*facts->store(), kPersona,
                                                        fmt::format("{}{}", kQuery, fresh++), now, 30, 0.15);
        state.SetIterationTime(millis(Clock::now() - start) / 1000.0);
        benchmark::DoNotOptimize(ranked);

        if (!facts->reopen()) {
            return;
        }
        auto timed = Clock::now();
        benchmark::DoNotOptimize(orvane::memory::memory_facts(*facts->store(), kPersona));
        facts_read.push_back(millis(Clock::now() - timed));
        if (!facts->reopen()) {
            return;
        }
        timed = Clock::now();
        benchmark::DoNotOptimize(facts->store()->profile().all_fact_vectors(model->model_key()));
        vectors_read.push_back(millis(Clock::now() - timed));
    }
    state.counters["facts_read_ms"] = percentile(facts_read, 0.5);
    state.counters["vectors_read_ms"] = percentile(vectors_read, 0.5);
    state.SetLabel(fmt::format("{} facts, query embedded on {} thread{}", state.range(0), state.range(1),
                               state.range(1) == 1 ? "" : "s"));
}
BENCHMARK(BM_MemoryFirstQueryAfterStart)
    ->Args({10000, 1})
    ->Args({10000, 4})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// The first query after a start when no vector was stored yet: every fact
// is embedded (and stored). At 1,000 facts only: 10,000 take minutes.
void BM_MemoryFirstQueryEmbeddingEveryFact(benchmark::State& state) {
    if (!model_dir()) {
        state.SkipWithError("no model directory: pass --model-dir=DIR or set ORVANE_BENCH_MODEL_DIR");
        return;
    }
    orvane::memory::set_embed_model_dir(*model_dir());
    if (!orvane::memory::embedder()) {
        state.SkipWithError("the embedding model did not load");
        return;
    }
    orvane::memory::set_encoder_threads(1);
    for (auto _ : state) {
        FactStore facts(static_cast<std::size_t>(state.range(0)));
        orvane::memory::clear_fact_mirrors();
        const auto start = Clock::now();
        auto ranked = orvane::memory::retrieve_memories(*facts.store(), kPersona, kQuery,
                                                        orvane::util::now_secs(), 30, 0.15);
        state.SetIterationTime(millis(Clock::now() - start) / 1000.0);
        benchmark::DoNotOptimize(ranked);
    }
}
BENCHMARK(BM_MemoryFirstQueryEmbeddingEveryFact)
    ->Arg(1000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// The part of every query that embeds nothing: ranking the mirror's facts
// (an empty query gives every fact the neutral similarity). Runs without a
// model.
void BM_MemoryRankingOnly(benchmark::State& state) {
    FactStore facts(static_cast<std::size_t>(state.range(0)));
    if (facts.store() == nullptr) {
        state.SkipWithError("the fact store could not be built");
        return;
    }
    const std::int64_t now = orvane::util::now_secs();
    for (auto _ : state) {
        auto ranked = orvane::memory::retrieve_memories(*facts.store(), kPersona, "", now, 30, 0.15);
        benchmark::DoNotOptimize(ranked);
    }
}
BENCHMARK(BM_MemoryRankingOnly)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Scoring alone, on facts already in memory with given similarities: what a
// warm query adds to its own embedding and the reading of the facts.
void BM_MemoryScoring(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const std::int64_t now = orvane::util::now_secs();
    std::vector<orvane::memory::MemoryCandidate> candidates;
    std::vector<double> similarities;
    std::unordered_map<std::int64_t, double> valences;
    for (std::size_t i = 0; i < count; ++i) {
        const auto id = static_cast<std::int64_t>(i) + 1;
        const std::int64_t last = now - static_cast<std::int64_t>(i % 90) * 86400;
        orvane::storage::UserProfileItem item;
        item.id = id;
        item.persona_id = std::string(kPersona);
        item.owner = "user";
        item.category = "喜好与习惯";
        item.content = fact_text(i);
        item.strength = 0.6;
        item.mentions = 2;
        item.tier = 2;
        item.created_at = last;
        item.last_reinforced = last;
        candidates.emplace_back(std::move(item));
        similarities.push_back(static_cast<double>(i % 97) / 97.0);
        valences.emplace(id, 0.2);
    }
    for (auto _ : state) {
        auto ranked = orvane::memory::rank_memories(candidates, similarities, valences, now, 30, 0.15);
        benchmark::DoNotOptimize(ranked);
    }
}
BENCHMARK(BM_MemoryScoring)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (const char* env = std::getenv("ORVANE_BENCH_MODEL_DIR"); env != nullptr && *env != '\0') {
        model_dir() = fs::path(env);
    }
    std::vector<char*> rest;
    constexpr std::string_view kFlag = "--model-dir=";
    for (int i = 0; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg.starts_with(kFlag)) {
            model_dir() = fs::path(arg.substr(kFlag.size()));
        } else {
            rest.push_back(argv[i]);
        }
    }
    int count = static_cast<int>(rest.size());
    benchmark::Initialize(&count, rest.data());
    if (benchmark::ReportUnrecognizedArguments(count, rest.data())) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
