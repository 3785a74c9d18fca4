#pragma once
// Verification of minisign signatures (Ed25519, plain or over a BLAKE2b-512
// prehash) against one public key, with the trusted comment's global
// signature checked too.
//
// Threading: pure; any thread.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/result.h"

namespace orvane::update {

// `public_key` is the key line of a minisign public key file, that whole
// file, or the Base64 text of the file. `signature` is a minisign signature
// file, or its Base64 text. An error names what does not hold.
util::Result<void, std::string> verify_minisign(std::span<const std::uint8_t> message,
                                                std::string_view signature, std::string_view public_key);

}  // namespace orvane::update
