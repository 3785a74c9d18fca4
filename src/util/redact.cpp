#include "util/redact.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <memory>

#include "util/utf8.h"

namespace orvane::util {

std::uint64_t fnv1a_64(std::string_view bytes) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char byte : bytes) {
        hash ^= byte;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

std::string redact_for_log(std::string_view text) {
    auto low = static_cast<std::uint32_t>(fnv1a_64(text));
    return fmt::format("len={} h={:08x}", utf8_char_count(text), low);
}

std::string sha256_fingerprint(std::string_view label, std::span<const std::uint8_t> value) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digest_size = 0;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    const unsigned char separator = 0;
    // SHA-256 over a few bytes only fails when the library cannot allocate; a log
    // line then shows a fixed marker rather than a value that looks like a print.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), label.data(), label.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), &separator, 1) != 1 ||
        EVP_DigestUpdate(ctx.get(), value.data(), value.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), digest.data(), &digest_size) != 1 || digest_size < 4) {
        return "????????";
    }
    return fmt::format("{:02x}{:02x}{:02x}{:02x}", digest[0], digest[1], digest[2], digest[3]);
}

std::string sha256_fingerprint(std::string_view label, std::string_view value) {
    return sha256_fingerprint(label,
                              std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
}

}  // namespace orvane::util
