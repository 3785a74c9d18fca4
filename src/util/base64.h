#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding) for the raw bytes that travel
// inside JSON: speech clips, pictures, data URLs. Pure; any thread.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace orvane::util {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// Strict: padding is required, no white space, no trailing data, and the unused
// bits of the last symbol must be zero. The error is a short English text naming
// the fault and its byte offset, fit for a log line or a wrapped user text.
util::Result<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

}  // namespace orvane::util
