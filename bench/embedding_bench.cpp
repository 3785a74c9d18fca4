// The local text embedding on a model of the real shape (4 layers, hidden
// 512, 8 heads, intermediate 2048, 512 positions; synthetic weights), texts
// of an exact token count, single-threaded and with 8 BLAS threads. Each row
// prints sentences per second, the GFLOP/s reached (the dense layers' 2·L·
// layers·(4H² + 2HI) plus attention's 4·L²·H per layer and sentence) and that
// rate as a fraction of single-threaded OpenBLAS sgemm on 512×512 matrices,
// measured in the same run (BM_Sgemm512 prints it as a row of its own).
// executed_of_sgemm counts only the arithmetic the pass does (its last layer
// works on the first position), so it is the lower of the two fractions.
//
// The model comes from ORVANE_EMBED_BENCH_MODEL, else it is generated once
// into /tmp/orvane-embed-bench-model by tests/memory/reference/make_models.py
// (needs python3 with numpy). bench/embedding_compare.py runs these rows
// beside PyTorch and ONNX Runtime on the same weights.

#include <benchmark/benchmark.h>
#include <cblas.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "memory/embed.h"

namespace {

namespace fs = std::filesystem;
using orvane::memory::Embedder;

fs::path model_dir() {
    if (const char* dir = std::getenv("ORVANE_EMBED_BENCH_MODEL"); dir != nullptr && *dir != '\0') {
        return dir;
    }
    fs::path dir = "/tmp/orvane-embed-bench-model";
    if (!fs::exists(dir / "model.safetensors")) {
        std::string command = fmt::format("python3 '{}/tests/memory/reference/make_models.py' bench '{}'",
                                          ORVANE_SOURCE_DIR, dir.string());
        if (std::system(command.c_str()) != 0) {
            throw std::runtime_error("could not generate the benchmark model: " + command);
        }
    }
    return dir;
}

const Embedder& bench_embedder() {
    static const std::shared_ptr<const Embedder> embedder = [] {
        auto loaded = Embedder::load(model_dir());
        if (!loaded) {
            throw std::runtime_error(loaded.error());
        }
        return *loaded;
    }();
    return *embedder;
}

// A text that encodes to exactly `tokens` ids: one CJK character per token
// between the two special tokens (the model's vocabulary holds U+4E00 on).
std::string text_of(std::size_t tokens, std::size_t variant) {
    std::string text;
    for (std::size_t i = 0; i + 2 < tokens; ++i) {
        char32_t c = 0x4E00 + static_cast<char32_t>((i * 7 + variant * 131) % 4000);
        text += static_cast<char>(0xE0 | (c >> 12));
        text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (c & 0x3F));
    }
    return text;
}

double sentence_flops(std::size_t length) {
    const auto& config = bench_embedder().encoder().config();
    const double h = static_cast<double>(config.hidden_size);
    const double inner = static_cast<double>(config.intermediate_size);
    const double l = static_cast<double>(length);
    const double layers = static_cast<double>(config.num_hidden_layers);
    return layers * (2.0 * l * (4.0 * h * h + 2.0 * h * inner) + 4.0 * l * l * h);
}

// What the pass computes: its last layer works on the first position only,
// its attention from the query through the key and value weights (per text
// 2H² each way, and 2·heads·H·L for the scores and again for their sums).
double executed_flops(std::size_t length) {
    const auto& config = bench_embedder().encoder().config();
    const double h = static_cast<double>(config.hidden_size);
    const double inner = static_cast<double>(config.intermediate_size);
    const double heads = static_cast<double>(config.num_attention_heads);
    const double l = static_cast<double>(length);
    const double full = 2.0 * l * (4.0 * h * h + 2.0 * h * inner) + 4.0 * l * l * h;
    const double last = 4.0 * 2.0 * h * h + 4.0 * heads * h * l + 4.0 * h * inner;
    return static_cast<double>(config.num_hidden_layers - 1) * full + last;
}

double time_sgemm512(int repeats) {
    constexpr int n = 512;
    static std::vector<float> a(n * n, 0.5f), b(n * n, 0.25f), c(n * n);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < repeats; ++i) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.0f, a.data(), n, b.data(), n, 0.0f,
                    c.data(), n);
    }
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return took.count() / repeats;
}

// The yardstick, measured once per run before the first embedding row.
double sgemm512_gflops() {
    static const double rate = [] {
        openblas_set_num_threads(1);
        time_sgemm512(20);
        double best = 1e9;
        for (int round = 0; round < 5; ++round) {
            best = std::min(best, time_sgemm512(40));
        }
        return 2.0 * 512 * 512 * 512 / best / 1e9;
    }();
    return rate;
}

void BM_Sgemm512(benchmark::State& state) {
    openblas_set_num_threads(1);
    constexpr int n = 512;
    std::vector<float> a(n * n, 0.5f), b(n * n, 0.25f), c(n * n);
    for (auto _ : state) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.0f, a.data(), n, b.data(), n, 0.0f,
                    c.data(), n);
        benchmark::DoNotOptimize(c.data());
    }
    state.counters["GFLOP/s"] = benchmark::Counter(
        2.0 * n * n * n * static_cast<double>(state.iterations()) / 1e9, benchmark::Counter::kIsRate);
}

// Args: batch, tokens per text, BLAS threads.
void BM_Embed(benchmark::State& state) {
    const auto batch = static_cast<std::size_t>(state.range(0));
    const auto tokens = static_cast<std::size_t>(state.range(1));
    const int threads = static_cast<int>(state.range(2));
    const double yardstick = sgemm512_gflops();
    const Embedder& embedder = bench_embedder();
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < batch; ++i) {
        texts.push_back(text_of(tokens, i));
    }
    if (embedder.encode(texts.front())->ids.size() != tokens) {
        state.SkipWithError("texts do not encode to the requested length");
        return;
    }
    orvane::memory::set_encoder_threads(threads);
    // One untimed call first, as embedding_compare.py makes for PyTorch: the
    // first after a new thread count touches its scratch and the workers' anew.
    if (!orvane::memory::embed_batch(embedder, texts)) {
        state.SkipWithError("embed_batch failed");
        return;
    }
    std::vector<double> calls;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const auto call = std::chrono::steady_clock::now();
        auto vectors = orvane::memory::embed_batch(embedder, texts);
        if (!vectors) {
            state.SkipWithError("embed_batch failed");
            break;
        }
        benchmark::DoNotOptimize(vectors->data());
        calls.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - call).count());
    }
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // A call's median and fastest: the mean swings with what else runs on
    // the machine, these much less.
    if (!calls.empty()) {
        std::sort(calls.begin(), calls.end());
        state.counters["p50_ms"] = calls[calls.size() / 2];
        state.counters["min_ms"] = calls.front();
    }
    const double sentences = static_cast<double>(state.iterations() * batch);
    const double gflops = sentences * sentence_flops(tokens) / took.count() / 1e9;
    state.counters["sentences/s"] = sentences / took.count();
    state.counters["GFLOP/s"] = gflops;
    state.counters["of_sgemm"] = gflops / yardstick;
    state.counters["executed_of_sgemm"] = sentences * executed_flops(tokens) / took.count() / 1e9 / yardstick;
    state.SetLabel(
        fmt::format("batch {} x {} tokens, {} thread{}", batch, tokens, threads, threads == 1 ? "" : "s"));
}

void embed_rows(benchmark::internal::Benchmark* b) {
    for (int threads : {1, 8}) {
        b->Args({1, 16, threads})->Args({1, 64, threads})->Args({1, 256, threads});
        b->Args({32, 16, threads})->Args({32, 64, threads});
    }
    // One short query, as retrieval embeds it, and a longer text, on the few
    // threads they may use.
    b->Args({1, 16, 2})->Args({1, 16, 4})->Args({1, 64, 2})->Args({1, 64, 4});
}

BENCHMARK(BM_Sgemm512)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Embed)->Apply(embed_rows)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
