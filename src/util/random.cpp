#include "util/random.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

namespace orvane::util {

namespace {

std::atomic<std::uint64_t> g_random_counter{0};
std::mutex g_random_mutex;
std::shared_ptr<const std::function<double()>> g_random_override;  // guarded by g_random_mutex

constexpr std::uint64_t kMix1 = 0xBF58476D1CE4E5B9ULL;
constexpr std::uint64_t kMix2 = 0x94D049BB133111EBULL;
constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ULL;

// The seed from the clock's nanoseconds; draw `c` of the counter mixes it.
std::uint64_t clock_seed() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) {
        return kMix1;
    }
    const auto nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1'000'000'000;
    return static_cast<std::uint64_t>(nanos) + kMix1;
}

double split_mix(std::uint64_t seed, std::uint64_t c) {
    std::uint64_t z = c * kGolden + seed;
    z = (z ^ (z >> 30)) * kMix1;
    z = (z ^ (z >> 27)) * kMix2;
    z = z ^ (z >> 31);
    return static_cast<double>(z >> 11) / static_cast<double>(1ULL << 53);
}

std::shared_ptr<const std::function<double()>> random_override() {
    std::lock_guard lock(g_random_mutex);
    return g_random_override;
}

}  // namespace

double random_unit() {
    if (auto source = random_override()) {
        return (*source)();
    }
    return split_mix(clock_seed(), g_random_counter.fetch_add(1, std::memory_order_relaxed));
}

void random_units(std::span<double> out) {
    if (auto source = random_override()) {
        for (double& value : out) {
            value = (*source)();
        }
        return;
    }
    const std::uint64_t seed = clock_seed();
    const std::uint64_t first = g_random_counter.fetch_add(out.size(), std::memory_order_relaxed);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = split_mix(seed, first + i);
    }
}

void set_random_override(std::function<double()> source) {
    std::shared_ptr<const std::function<double()>> next;
    if (source) {
        next = std::make_shared<const std::function<double()>>(std::move(source));
    }
    std::lock_guard lock(g_random_mutex);
    g_random_override = std::move(next);
}

}  // namespace orvane::util
