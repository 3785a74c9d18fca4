#include "storage/vector_blob.h"

#include <bit>

namespace orvane::storage {

std::vector<std::uint8_t> f32s_to_blob(std::span<const float> values) {
    std::vector<std::uint8_t> blob;
    blob.reserve(values.size() * 4);
    for (float value : values) {
        const auto bits = std::bit_cast<std::uint32_t>(value);
        for (int shift = 0; shift < 32; shift += 8) {
            blob.push_back(static_cast<std::uint8_t>(bits >> shift));
        }
    }
    return blob;
}

std::optional<std::vector<float>> blob_to_f32s(std::span<const std::uint8_t> blob) {
    if (blob.empty() || blob.size() % 4 != 0) {
        return std::nullopt;
    }
    std::vector<float> values;
    values.reserve(blob.size() / 4);
    for (std::size_t i = 0; i < blob.size(); i += 4) {
        const std::uint32_t bits =
            static_cast<std::uint32_t>(blob[i]) | static_cast<std::uint32_t>(blob[i + 1]) << 8 |
            static_cast<std::uint32_t>(blob[i + 2]) << 16 | static_cast<std::uint32_t>(blob[i + 3]) << 24;
        values.push_back(std::bit_cast<float>(bits));
    }
    return values;
}

}  // namespace orvane::storage
