// Ranking remembered facts against a query, as each prompt's memory section
// and the recall tool do, over 1,000 and 10,000 facts on one thread.
//
// The yardstick, measured in the same run: a cold query, which embeds every
// fact (what each query cost before fact vectors were kept in memory). The
// timed loop is the warm query (the query's own embedding plus scoring);
// counters give its p50 and p99 and the cold / warm ratio. Two parts of a
// query are measured apart and need no model: reading and scoring the facts
// from the store (an empty query), and scoring alone.
//
// Needs an embedding model directory: --model-dir=DIR, or the environment
// variable ORVANE_BENCH_MODEL_DIR; without one only the two parts run.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "memory/embed.h"
#include "memory/fact_vectors.h"
#include "memory/retrieval.h"
#include "platform/headless/memory_key_store.h"
#include "storage/raw_connection.h"
#include "storage/sql.h"
#include "storage/store.h"
#include "util/clock.h"
#include "util/textutil.h"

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
        auto opened = orvane::storage::Store::open(dir_ / "memory.db", keys_);
        if (!opened) {
            return;
        }
        store_ = std::move(*opened);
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

void BM_MemoryRetrieval(benchmark::State& state) {
    if (!model_dir()) {
        state.SkipWithError("no model directory: pass --model-dir=DIR or set ORVANE_BENCH_MODEL_DIR");
        return;
    }
    orvane::memory::set_embed_model_dir(*model_dir());
    if (!orvane::memory::embedder()) {
        state.SkipWithError("the embedding model did not load");
        return;
    }
    FactStore facts(static_cast<std::size_t>(state.range(0)));
    if (facts.store() == nullptr) {
        state.SkipWithError("the fact store could not be built");
        return;
    }
    auto& store = *facts.store();
    const std::int64_t now = orvane::util::now_secs();

    orvane::memory::clear_fact_vector_cache();
    const auto cold_start = Clock::now();
    auto cold = orvane::memory::retrieve_memories(store, kPersona, kQuery, now, 30, 0.15);
    const double cold_ms = millis(Clock::now() - cold_start);
    benchmark::DoNotOptimize(cold);
    if (orvane::memory::fact_vector_cache_size() == 0) {
        state.SkipWithError("the facts were not embedded");
        return;
    }

    std::vector<double> warm;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto ranked = orvane::memory::retrieve_memories(store, kPersona, kQuery, now, 30, 0.15);
        warm.push_back(millis(Clock::now() - start));
        benchmark::DoNotOptimize(ranked);
    }
    const double p50 = percentile(warm, 0.50);
    state.counters["cold_ms"] = cold_ms;
    state.counters["warm_p50_ms"] = p50;
    state.counters["warm_p99_ms"] = percentile(warm, 0.99);
    state.counters["cold_over_warm"] = p50 > 0.0 ? cold_ms / p50 : 0.0;
}
BENCHMARK(BM_MemoryRetrieval)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The part of every query that embeds nothing: reading the facts and
// scoring them (an empty query gives every fact the neutral similarity).
// Runs without a model.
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
