#include "util/base64.h"
#include "util/result.h"

#include <sodium.h>

#include <fmt/format.h>

namespace orvane::util {

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    const std::size_t size = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    std::string out(size, '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(size - 1);  // the encoder writes a terminating NUL
    return out;
}

std::string base64_encode(std::string_view bytes) {
    return base64_encode(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

namespace {

bool is_alphabet(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

util::Result<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    const int rc = sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                                     sodium_base64_VARIANT_ORIGINAL);
    const auto offset = static_cast<std::size_t>(end - text.data());
    if (rc == 0 && offset == text.size()) {
        out.resize(length);
        return out;
    }
    // The library only says where it stopped; name the fault from that place.
    if (offset >= text.size()) {
        return std::unexpected(fmt::format("invalid Base64 length {}: padding missing", text.size()));
    }
    const auto c = static_cast<unsigned char>(text[offset]);
    if (!is_alphabet(c) && c != '=') {
        return std::unexpected(fmt::format("invalid Base64 symbol 0x{:02x} at offset {}", c, offset));
    }
    if (rc == 0) {
        return std::unexpected(fmt::format("invalid Base64: data after the padding at offset {}", offset));
    }
    return std::unexpected(fmt::format("invalid Base64 padding at offset {}", offset));
}

}  // namespace orvane::util
