#pragma once
// The one injectable random source of behaviour (not for secrets: see
// util/secure_random.h).
//
// Threading: any thread. The override is process-wide; tests set it before
// starting the code under test.

#include <functional>
#include <span>

namespace orvane::util {

// A 64-bit float in [0, 1): SplitMix64 over the clock's nanoseconds and a
// process-wide call counter. Cheap, not for anything that must be
// unpredictable. While a random override is set, its values are returned
// instead (the override must itself give values in [0, 1)).
double random_unit();

// `out.size()` draws of random_unit() at once, in order (the override, when
// set, is called once per value): for loops of thousands of draws.
void random_units(std::span<double> out);

// Sets (or, with an empty function, clears) the process-wide random source.
// The function may be called from any thread that calls random_unit().
void set_random_override(std::function<double()> source);

// Installs a random source for a scope; clears it afterwards.
class ScopedRandom {
public:
    explicit ScopedRandom(std::function<double()> source) { set_random_override(std::move(source)); }
    ~ScopedRandom() { set_random_override({}); }
    ScopedRandom(const ScopedRandom&) = delete;
    ScopedRandom& operator=(const ScopedRandom&) = delete;
};

}  // namespace orvane::util
