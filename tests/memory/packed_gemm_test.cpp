#include "memory/packed_gemm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace orvane::memory {
namespace {

// Every kernel this CPU runs against a plain triple loop in double, on
// shapes that leave partial row blocks and partial panels, through column
// ranges that split the panels as the workers do.
TEST(PackedGemm, EveryKernelMatchesAPlainProduct) {
    struct Shape {
        std::size_t rows, k, n;
    };
    const Shape shapes[] = {{1, 1, 1},     {1, 16, 32},   {5, 300, 45}, {13, 64, 96},
                            {25, 513, 70}, {65, 513, 70}, {97, 257, 33}};
    std::mt19937 engine(3);
    std::uniform_real_distribution<float> value(-1.0F, 1.0F);
    for (GemmKernel kernel : {GemmKernel::Avx512, GemmKernel::Avx2, GemmKernel::Plain}) {
        if (!gemm_kernel_supported(kernel)) {
            continue;
        }
        for (const Shape& s : shapes) {
            std::vector<float> in(s.rows * (s.k + 3));  // a row stride wider than k
            std::vector<float> weight(s.n * s.k);       // [n × k], as a dense layer stores it
            for (float& x : in) {
                x = value(engine);
            }
            for (float& x : weight) {
                x = value(engine);
            }
            std::vector<float> packed(packed_weight_size(s.k, s.n), 0.0F);
            pack_weight_rows(weight.data(), s.n, s.k, 0, packed.data());
            const std::size_t stride = s.n + 5;
            std::vector<float> out(s.rows * stride, 42.0F);
            const std::size_t panels = (s.n + kGemmPanel - 1) / kGemmPanel;
            const std::size_t split = panels / 2;
            // The first range on rows copied once, as the workers share them;
            // the second through the call that copies them itself.
            PackedRows rows;
            rows.pack(kernel, in.data(), s.rows, s.k + 3, s.k);
            packed_product(rows, packed.data(), s.n, 0, split, out.data(), stride);
            packed_product(kernel, in.data(), s.rows, s.k + 3, packed.data(), s.k, s.n, split, panels,
                           out.data(), stride);
            for (std::size_t r = 0; r < s.rows; ++r) {
                for (std::size_t c = 0; c < stride; ++c) {
                    if (c >= s.n) {
                        ASSERT_EQ(out[r * stride + c], 42.0F) << "wrote past the columns";
                        continue;
                    }
                    double expected = 0.0;
                    for (std::size_t i = 0; i < s.k; ++i) {
                        expected += static_cast<double>(in[r * (s.k + 3) + i]) * weight[c * s.k + i];
                    }
                    ASSERT_NEAR(out[r * stride + c], expected, 1e-4 * std::sqrt(static_cast<double>(s.k)))
                        << static_cast<int>(kernel) << " " << s.rows << "x" << s.k << "x" << s.n << " at "
                        << r << "," << c;
                }
            }
        }
    }
}

}  // namespace
}  // namespace orvane::memory
