#pragma once
// The one way user text and secrets reach the logs. Pure; any thread.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orvane::util {

// FNV-1a 64 of the bytes: the stable hash behind the redacted form and the
// per-persona rotations of content lists.
std::uint64_t fnv1a_64(std::string_view bytes);

// "len={chars} h={low 32 bits of FNV-1a 64, 8 hex digits}".
std::string redact_for_log(std::string_view text);

// First 4 bytes of SHA-256(label || 0x00 || value) as 8 lower-case hex digits.
// Each kind of secret has its own fixed label, so fingerprints never collide
// across kinds.
std::string sha256_fingerprint(std::string_view label, std::span<const std::uint8_t> value);
std::string sha256_fingerprint(std::string_view label, std::string_view value);

}  // namespace orvane::util
