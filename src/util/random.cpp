#include "util/random.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

namespace orvane::util {

namespace {

std::atomic<std::uint64_t> g_random_counter{0};
std::mutex g_random_mutex;
std::shared_ptr<const std::function<double()>> g_random_override;  // guarded by g_random_mutex

}  // namespace

double random_unit() {
    std::shared_ptr<const std::function<double()>> source;
    {
        std::lock_guard lock(g_random_mutex);
        source = g_random_override;
    }
    if (source) {
        return (*source)();
    }

    constexpr std::uint64_t kMix1 = 0xBF58476D1CE4E5B9ULL;
    constexpr std::uint64_t kMix2 = 0x94D049BB133111EBULL;
    constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ULL;
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    std::uint64_t x = kMix1;
    if (since_epoch.count() >= 0) {
        const auto nanos =
            std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1'000'000'000;
        x = static_cast<std::uint64_t>(nanos) + kMix1;
    }
    const std::uint64_t c = g_random_counter.fetch_add(1, std::memory_order_relaxed);
    std::uint64_t z = c * kGolden + x;
    z = (z ^ (z >> 30)) * kMix1;
    z = (z ^ (z >> 27)) * kMix2;
    z = z ^ (z >> 31);
    return static_cast<double>(z >> 11) / static_cast<double>(1ULL << 53);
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
