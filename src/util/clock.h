#pragma once
// The clock every layer reads: Unix seconds, which tests can pin.
//
// Threading: any thread. The override is process-wide and atomic; tests set it
// before starting the code under test.

#include <cstdint>
#include <optional>

namespace orvane::util {

// Now in Unix seconds; 0 when the system clock reads a time before 1970.
// Returns the override instead while one is set.
std::int64_t now_secs();

// Sets (or, with nullopt, clears) the process-wide clock override. Atomic.
void set_now_override(std::optional<std::int64_t> secs);
std::optional<std::int64_t> now_override();

// Pins the clock for a scope and puts the previous override back afterwards.
class ScopedNow {
public:
    explicit ScopedNow(std::int64_t secs) : previous_(now_override()) { set_now_override(secs); }
    ~ScopedNow() { set_now_override(previous_); }
    ScopedNow(const ScopedNow&) = delete;
    ScopedNow& operator=(const ScopedNow&) = delete;

    void set(std::int64_t secs) { set_now_override(secs); }

private:
    std::optional<std::int64_t> previous_;
};

}  // namespace orvane::util
