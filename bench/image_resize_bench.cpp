// Lanczos-3 scaling of photo-sized pictures, as reference pictures and stored
// images are downsized before they go to the gateway.

#include <benchmark/benchmark.h>

#include "util/image.h"

namespace {

orvane::util::Image noise(std::uint32_t w, std::uint32_t h, bool alpha) {
    orvane::util::Image image;
    image.width = w;
    image.height = h;
    image.has_alpha = alpha;
    image.rgba.resize(std::size_t{w} * h * 4);
    std::uint32_t state = 1;
    for (auto& byte : image.rgba) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return image;
}

void BM_ResizeToReference(benchmark::State& state) {
    const auto w = static_cast<std::uint32_t>(state.range(0));
    const auto h = static_cast<std::uint32_t>(state.range(1));
    const orvane::util::Image image = noise(w, h, state.range(2) != 0);
    const orvane::util::ImageSize target = orvane::util::fit_within({w, h}, 768);
    for (auto _ : state) {
        auto out = orvane::util::resize_lanczos3(image, target.width, target.height);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * w * h);
}
BENCHMARK(BM_ResizeToReference)
    ->Args({2000, 1000, 1})
    ->Args({4032, 3024, 0})
    ->Args({1000, 800, 0})
    ->Unit(benchmark::kMillisecond);

void BM_Enlarge(benchmark::State& state) {
    const orvane::util::Image image = noise(256, 256, true);
    for (auto _ : state) {
        auto out = orvane::util::resize_lanczos3(image, 1024, 1024);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_Enlarge)->Unit(benchmark::kMillisecond);

}  // namespace
