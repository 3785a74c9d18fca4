#include "storage/vector_blob.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace orvane::storage {
namespace {

TEST(VectorBlob, HalfPrecisionRoundsToNearestEvenTheSameWayOnEveryPathAndReadsBack) {
    const struct {
        float value;
        std::uint16_t half;
    } cases[] = {
        {0.0F, 0x0000},
        {-0.0F, 0x8000},
        {1.0F, 0x3C00},
        {-2.0F, 0xC000},
        {0.1F, 0x2E66},
        {65504.0F, 0x7BFF},             // the largest half
        {65520.0F, 0x7C00},             // halfway to the next: even, which is infinity
        {1e-7F, 0x0002},                // a subnormal half
        {1.0F + 0x1p-11F, 0x3C00},      // a tie: down to the even neighbour
        {1.0F + 3 * 0x1p-11F, 0x3C02},  // a tie: up to the even neighbour
        {-0.333333F, 0xB555},
    };
    std::vector<float> values;
    for (const auto& c : cases) {
        values.push_back(c.value);
    }
    // Eight at a time where the CPU converts them, the rest one by one.
    const auto blob = f32s_to_half_blob(values);
    ASSERT_EQ(blob.size(), values.size() * 2);
    const auto back = half_blob_to_f32s(blob);
    ASSERT_TRUE(back);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::uint16_t half = static_cast<std::uint16_t>(blob[2 * i] | blob[2 * i + 1] << 8);
        EXPECT_EQ(half, cases[i].half) << values[i];
        const auto alone = f32s_to_half_blob(std::vector<float>{values[i]});
        EXPECT_EQ(alone, (std::vector<std::uint8_t>{blob[2 * i], blob[2 * i + 1]})) << values[i];
        EXPECT_EQ((*half_blob_to_f32s(alone))[0], (*back)[i]) << values[i];
    }
    EXPECT_EQ((*back)[2], 1.0F);
    EXPECT_EQ((*back)[4], 0.0999755859375F);
    EXPECT_EQ((*back)[6], std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::signbit((*back)[1]));

    EXPECT_FALSE(half_blob_to_f32s({}));
    EXPECT_FALSE(half_blob_to_f32s(std::vector<std::uint8_t>{1, 2, 3}));
}

}  // namespace
}  // namespace orvane::storage
