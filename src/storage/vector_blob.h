#pragma once
// The byte form of every embedding vector in the database (faces, messages,
// moments): the components in order, each an IEEE-754 single-precision value
// in 4 little-endian bytes, with no header and no length field.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace orvane::storage {

std::vector<std::uint8_t> f32s_to_blob(std::span<const float> values);

// None for an empty blob and for one whose length is not a multiple of 4.
std::optional<std::vector<float>> blob_to_f32s(std::span<const std::uint8_t> blob);

// The stored fact vectors' form: each component an IEEE-754 half-precision
// value (rounded to nearest, ties to even) in 2 little-endian bytes, with no
// header. Unit vectors lose about 1e-5 of a cosine to it and half their pages.
std::vector<std::uint8_t> f32s_to_half_blob(std::span<const float> values);

// None for an empty blob and for one of odd length.
std::optional<std::vector<float>> half_blob_to_f32s(std::span<const std::uint8_t> blob);

// The same half-precision values as their bits in memory, rounded and read
// back as in the blobs; min(in, out) values each.
void f32s_into_halves(std::span<const float> in, std::span<std::uint16_t> out);
void halves_into_f32s(std::span<const std::uint16_t> in, std::span<float> out);

// A blob of either form, by its half flag; none as above.
std::optional<std::vector<float>> stored_blob_to_f32s(std::span<const std::uint8_t> blob, bool half);

// The number of values in a blob of either form, 0 for one that is not of
// it; and the values themselves into `out`, which has room for that many.
std::size_t values_in_blob(std::span<const std::uint8_t> blob, bool half);
void blob_into_f32s(std::span<const std::uint8_t> blob, bool half, std::span<float> out);

}  // namespace orvane::storage
