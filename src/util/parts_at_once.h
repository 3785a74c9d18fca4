#pragma once

// Work split into parts that run at the same time, for one-off bulk work
// (the first read of a large table, a copy of it built in memory) where a
// pool kept for it would sit idle the rest of the time.

#include <cstddef>
#include <thread>
#include <utility>
#include <vector>

namespace orvane::util {

// Calls work(i) for every i below `parts`, each on a thread of its own (the
// caller's thread takes part 0), and returns when all have returned. `work`
// must not throw: a part's failure is for it to record.
template <typename Work>
void run_parts_at_once(std::size_t parts, const Work& work) {
    std::vector<std::jthread> others;
    others.reserve(parts > 0 ? parts - 1 : 0);
    for (std::size_t i = 1; i < parts; ++i) {
        others.emplace_back([&work, i] { work(i); });
    }
    if (parts > 0) {
        work(std::size_t{0});
    }
}

// Block i of `parts` near-equal blocks of [0, count): its first index and end.
inline std::pair<std::size_t, std::size_t> part_bounds(std::size_t count, std::size_t parts, std::size_t i) {
    return {count * i / parts, count * (i + 1) / parts};
}

}  // namespace orvane::util
