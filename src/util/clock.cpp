#include "util/clock.h"

#include <atomic>
#include <chrono>
#include <limits>

namespace orvane::util {

namespace {

// INT64_MIN stands for "no override": no test pins the clock there.
constexpr std::int64_t kNoOverride = std::numeric_limits<std::int64_t>::min();
std::atomic<std::int64_t> g_now_override{kNoOverride};

}  // namespace

std::int64_t now_secs() {
    const std::int64_t pinned = g_now_override.load(std::memory_order_relaxed);
    if (pinned != kNoOverride) {
        return pinned;
    }
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const std::int64_t secs = std::chrono::floor<std::chrono::seconds>(since_epoch).count();
    return secs < 0 ? 0 : secs;
}

void set_now_override(std::optional<std::int64_t> secs) {
    g_now_override.store(secs.value_or(kNoOverride), std::memory_order_relaxed);
}

std::optional<std::int64_t> now_override() {
    const std::int64_t pinned = g_now_override.load(std::memory_order_relaxed);
    if (pinned == kNoOverride) {
        return std::nullopt;
    }
    return pinned;
}

}  // namespace orvane::util
