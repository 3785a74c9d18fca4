#pragma once
// Random bytes for keys and unguessable names, from the kernel (getrandom).
// Thread-safe. Behaviour that tests steer uses the injectable source in
// util/textutil.h instead.

#include <cstdint>
#include <span>
#include <system_error>

#include "util/result.h"

namespace orvane::util {

// Fills every byte; fails only when the kernel refuses (errno of getrandom).
Result<void, std::error_code> fill_secure_random(std::span<std::uint8_t> out);

}  // namespace orvane::util
