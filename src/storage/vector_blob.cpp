#include "storage/vector_blob.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace orvane::storage {

namespace {

static_assert(std::endian::native == std::endian::little, "the blobs are little-endian, as this machine is");

// Eight components at a time where the CPU converts them (F16C); the scalar
// conversions round the same way, so either path gives the same bytes.
bool has_f16c() {
    static const bool has = __builtin_cpu_supports("f16c") && __builtin_cpu_supports("avx");
    return has;
}

__attribute__((target("f16c,avx"))) std::size_t to_half_f16c(const float* in, std::size_t count,
                                                             std::uint8_t* out) {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i half = _mm256_cvtps_ph(_mm256_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * 2), half);
    }
    return i;
}

__attribute__((target("f16c,avx"))) std::size_t from_half_f16c(const std::uint8_t* in, std::size_t count,
                                                               float* out) {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i half = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i * 2));
        _mm256_storeu_ps(out + i, _mm256_cvtph_ps(half));
    }
    return i;
}

void to_half_bytes(const float* in, std::size_t count, std::uint8_t* out) {
    std::size_t done = has_f16c() ? to_half_f16c(in, count, out) : 0;
    for (; done < count; ++done) {
        const auto bits = std::bit_cast<std::uint16_t>(static_cast<_Float16>(in[done]));
        std::memcpy(out + done * 2, &bits, 2);
    }
}

void from_half_bytes(const std::uint8_t* in, std::size_t count, float* out) {
    std::size_t done = has_f16c() ? from_half_f16c(in, count, out) : 0;
    for (; done < count; ++done) {
        std::uint16_t bits = 0;
        std::memcpy(&bits, in + done * 2, 2);
        out[done] = static_cast<float>(std::bit_cast<_Float16>(bits));
    }
}

}  // namespace

std::vector<std::uint8_t> f32s_to_blob(std::span<const float> values) {
    std::vector<std::uint8_t> blob(values.size() * 4);
    if (!values.empty()) {
        std::memcpy(blob.data(), values.data(), blob.size());
    }
    return blob;
}

std::optional<std::vector<float>> blob_to_f32s(std::span<const std::uint8_t> blob) {
    return stored_blob_to_f32s(blob, false);
}

std::vector<std::uint8_t> f32s_to_half_blob(std::span<const float> values) {
    std::vector<std::uint8_t> blob(values.size() * 2);
    to_half_bytes(values.data(), values.size(), blob.data());
    return blob;
}

void f32s_into_halves(std::span<const float> in, std::span<std::uint16_t> out) {
    to_half_bytes(in.data(), std::min(in.size(), out.size()), reinterpret_cast<std::uint8_t*>(out.data()));
}

void halves_into_f32s(std::span<const std::uint16_t> in, std::span<float> out) {
    from_half_bytes(reinterpret_cast<const std::uint8_t*>(in.data()), std::min(in.size(), out.size()),
                    out.data());
}

std::optional<std::vector<float>> half_blob_to_f32s(std::span<const std::uint8_t> blob) {
    return stored_blob_to_f32s(blob, true);
}

std::optional<std::vector<float>> stored_blob_to_f32s(std::span<const std::uint8_t> blob, bool half) {
    std::vector<float> values(values_in_blob(blob, half));
    if (values.empty()) {
        return std::nullopt;
    }
    blob_into_f32s(blob, half, values);
    return values;
}

std::size_t values_in_blob(std::span<const std::uint8_t> blob, bool half) {
    const std::size_t width = half ? 2 : 4;
    return blob.size() % width == 0 ? blob.size() / width : 0;
}

void blob_into_f32s(std::span<const std::uint8_t> blob, bool half, std::span<float> out) {
    const std::size_t count = std::min(values_in_blob(blob, half), out.size());
    if (count == 0) {
        return;
    }
    if (!half) {
        std::memcpy(out.data(), blob.data(), count * 4);
        return;
    }
    from_half_bytes(blob.data(), count, out.data());
}

}  // namespace orvane::storage
