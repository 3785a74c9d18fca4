#include "memory/packed_gemm.h"

#include <immintrin.h>

#include <algorithm>
#include <vector>

namespace orvane::memory {

namespace {

constexpr std::size_t kDepthBlock = 256;  // a panel's slice of 32 KiB stays in L1
constexpr std::size_t kRowBlock = 96;     // the input rows' slice stays in L2
// The slice's row stride: a depth block and one cache line, so its rows
// spread over the L1 sets.
constexpr std::size_t kSliceStride = kDepthBlock + 16;

// c[rows × width] (=|+=) a[rows × kc] · b[kc × kGemmPanel], width ≤ kGemmPanel.
using MicroKernel = void (*)(const float* a, std::size_t lda, const float* b, std::size_t kc, float* c,
                             std::size_t ldc, std::size_t rows, std::size_t width, bool accumulate);

template <int MR>
__attribute__((target("avx512f"), always_inline)) inline void block_avx512(const float* a, std::size_t lda,
                                                                           const float* b, std::size_t kc,
                                                                           float* c, std::size_t ldc,
                                                                           std::size_t width,
                                                                           bool accumulate) {
    __m512 acc[MR][2];
#pragma GCC unroll 16
    for (int m = 0; m < MR; ++m) {
        acc[m][0] = _mm512_setzero_ps();
        acc[m][1] = _mm512_setzero_ps();
    }
    for (std::size_t k = 0; k < kc; ++k) {
        const __m512 b0 = _mm512_loadu_ps(b + k * kGemmPanel);
        const __m512 b1 = _mm512_loadu_ps(b + k * kGemmPanel + 16);
#pragma GCC unroll 16
        for (int m = 0; m < MR; ++m) {
            const __m512 x = _mm512_set1_ps(a[m * lda + k]);
            acc[m][0] = _mm512_fmadd_ps(x, b0, acc[m][0]);
            acc[m][1] = _mm512_fmadd_ps(x, b1, acc[m][1]);
        }
    }
    const __mmask16 low = width >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << width) - 1);
    const __mmask16 high = width >= 32   ? __mmask16(0xFFFF)
                           : width <= 16 ? __mmask16(0)
                                         : __mmask16((1u << (width - 16)) - 1);
#pragma GCC unroll 16
    for (int m = 0; m < MR; ++m) {
        float* row = c + m * ldc;
        if (accumulate) {
            acc[m][0] = _mm512_add_ps(acc[m][0], _mm512_maskz_loadu_ps(low, row));
            acc[m][1] = _mm512_add_ps(acc[m][1], _mm512_maskz_loadu_ps(high, row + 16));
        }
        _mm512_mask_storeu_ps(row, low, acc[m][0]);
        _mm512_mask_storeu_ps(row + 16, high, acc[m][1]);
    }
}

__attribute__((target("avx512f"))) void kernel_avx512(const float* a, std::size_t lda, const float* b,
                                                      std::size_t kc, float* c, std::size_t ldc,
                                                      std::size_t rows, std::size_t width, bool accumulate) {
    // Blocks of at most 12 rows, as even as can be: 16 rows run as two of 8,
    // not 12 and a weak 4.
    constexpr std::size_t kRows = 12;
    const std::size_t blocks = (rows + kRows - 1) / kRows;
    std::size_t m = 0;
    for (std::size_t block = 0; block < blocks; ++block) {
        const std::size_t count =
            (rows - m) / (blocks - block) + ((rows - m) % (blocks - block) != 0 ? 1 : 0);
        const float* ar = a + m * lda;
        float* cr = c + m * ldc;
        switch (count) {
            case 12:
                block_avx512<12>(ar, lda, b, kc, cr, ldc, width, accumulate);
                break;
            case 11:
                block_avx512<11>(ar, lda, b, kc, cr, ldc, width, accumulate);
                break;
            case 10:
                block_avx512<10>(ar, lda, b, kc, cr, ldc, width, accumulate);
                break;
            case 9:
                block_avx512<9>(ar, lda, b, kc, cr, ldc, width, accumulate);
                break;
            case 8:
                block_avx512<8>(ar, lda, b, kc, cr, ldc, width, accumulate);
                break;
            case 7:
                block_avx512<7>(ar, lda, b, kc, cr, ldc, width, accumulate);
                break;
            case 6:
                block_avx512<6>(ar, lda, b, kc, cr, ldc, width, accumulate);
                break;
            case 5:
                block_avx512<5>(ar, lda, b, kc, cr, ldc, width, accumulate);
                break;
            case 4:
                block_avx512<4>(ar, lda, b, kc, cr, ldc, width, accumulate);
                break;
            case 3:
                block_avx512<3>(ar, lda, b, kc, cr, ldc, width, accumulate);
                break;
            case 2:
                block_avx512<2>(ar, lda, b, kc, cr, ldc, width, accumulate);
                break;
            case 1:
                block_avx512<1>(ar, lda, b, kc, cr, ldc, width, accumulate);
                break;
            default:
                break;
        }
        m += count;
    }
}

template <int MR>
__attribute__((target("avx2,fma"), always_inline)) inline void block_avx2(const float* a, std::size_t lda,
                                                                          const float* b, std::size_t kc,
                                                                          float* c, std::size_t ldc,
                                                                          std::size_t width,
                                                                          bool accumulate) {
    __m256 acc[MR][4];
#pragma GCC unroll 16
    for (int m = 0; m < MR; ++m) {
        for (int v = 0; v < 4; ++v) {
            acc[m][v] = _mm256_setzero_ps();
        }
    }
    for (std::size_t k = 0; k < kc; ++k) {
        __m256 x[MR];
#pragma GCC unroll 16
        for (int m = 0; m < MR; ++m) {
            x[m] = _mm256_broadcast_ss(a + m * lda + k);
        }
#pragma GCC unroll 4
        for (int v = 0; v < 4; ++v) {
            const __m256 bv = _mm256_loadu_ps(b + k * kGemmPanel + 8 * v);
#pragma GCC unroll 16
            for (int m = 0; m < MR; ++m) {
                acc[m][v] = _mm256_fmadd_ps(x[m], bv, acc[m][v]);
            }
        }
    }
#pragma GCC unroll 16
    for (int m = 0; m < MR; ++m) {
        float* row = c + m * ldc;
        alignas(32) float tmp[kGemmPanel];
        for (int v = 0; v < 4; ++v) {
            _mm256_store_ps(tmp + 8 * v, acc[m][v]);
        }
        for (std::size_t j = 0; j < width; ++j) {
            row[j] = accumulate ? row[j] + tmp[j] : tmp[j];
        }
    }
}

__attribute__((target("avx2,fma"))) void kernel_avx2(const float* a, std::size_t lda, const float* b,
                                                     std::size_t kc, float* c, std::size_t ldc,
                                                     std::size_t rows, std::size_t width, bool accumulate) {
    std::size_t m = 0;
    for (; m + 3 <= rows; m += 3) {
        block_avx2<3>(a + m * lda, lda, b, kc, c + m * ldc, ldc, width, accumulate);
    }
    if (rows - m == 2) {
        block_avx2<2>(a + m * lda, lda, b, kc, c + m * ldc, ldc, width, accumulate);
    } else if (rows - m == 1) {
        block_avx2<1>(a + m * lda, lda, b, kc, c + m * ldc, ldc, width, accumulate);
    }
}

void kernel_plain(const float* a, std::size_t lda, const float* b, std::size_t kc, float* c, std::size_t ldc,
                  std::size_t rows, std::size_t width, bool accumulate) {
    for (std::size_t m = 0; m < rows; ++m) {
        float acc[kGemmPanel] = {};
        for (std::size_t k = 0; k < kc; ++k) {
            const float x = a[m * lda + k];
            for (std::size_t j = 0; j < kGemmPanel; ++j) {
                acc[j] += x * b[k * kGemmPanel + j];
            }
        }
        float* row = c + m * ldc;
        for (std::size_t j = 0; j < width; ++j) {
            row[j] = accumulate ? row[j] + acc[j] : acc[j];
        }
    }
}

MicroKernel micro_kernel(GemmKernel kernel) {
    switch (kernel) {
        case GemmKernel::Avx512:
            return kernel_avx512;
        case GemmKernel::Avx2:
            return kernel_avx2;
        case GemmKernel::Plain:
            break;
    }
    return kernel_plain;
}

}  // namespace

bool gemm_kernel_supported(GemmKernel kernel) {
    __builtin_cpu_init();
    switch (kernel) {
        case GemmKernel::Avx512:
            return __builtin_cpu_supports("avx512f");
        case GemmKernel::Avx2:
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
        case GemmKernel::Plain:
            break;
    }
    return true;
}

GemmKernel best_gemm_kernel() {
    for (GemmKernel kernel : {GemmKernel::Avx512, GemmKernel::Avx2}) {
        if (gemm_kernel_supported(kernel)) {
            return kernel;
        }
    }
    return GemmKernel::Plain;
}

std::size_t packed_weight_size(std::size_t k, std::size_t n) {
    return (n + kGemmPanel - 1) / kGemmPanel * kGemmPanel * k;
}

void pack_weight_rows(const float* rows, std::size_t count, std::size_t k, std::size_t first_column,
                      float* packed) {
    for (std::size_t c = 0; c < count; ++c) {
        const std::size_t column = first_column + c;
        float* panel = packed + column / kGemmPanel * kGemmPanel * k + column % kGemmPanel;
        const float* row = rows + c * k;
        for (std::size_t i = 0; i < k; ++i) {
            panel[i * kGemmPanel] = row[i];
        }
    }
}

void packed_product(GemmKernel kernel, const float* in, std::size_t rows, std::size_t in_stride,
                    const float* packed, std::size_t k, std::size_t n, std::size_t first, std::size_t last,
                    float* out, std::size_t out_stride) {
    const MicroKernel run = micro_kernel(kernel);
    // The input rows' slice is copied once for all the panels: rows 2 or 8
    // KiB apart in the caller's buffer fall into the same few L1 sets, and a
    // micro-kernel reading 12 of them at once would evict its own lines.
    thread_local std::vector<float> slice;
    slice.resize(kRowBlock * kSliceStride);
    for (std::size_t k0 = 0; k0 < k; k0 += kDepthBlock) {
        const std::size_t kc = std::min(kDepthBlock, k - k0);
        for (std::size_t m0 = 0; m0 < rows; m0 += kRowBlock) {
            const std::size_t mc = std::min(kRowBlock, rows - m0);
            for (std::size_t r = 0; r < mc; ++r) {
                const float* source = in + (m0 + r) * in_stride + k0;
                std::copy(source, source + kc, slice.data() + r * kSliceStride);
            }
            for (std::size_t p = first; p < last; ++p) {
                const std::size_t column = p * kGemmPanel;
                run(slice.data(), kSliceStride, packed + p * k * kGemmPanel + k0 * kGemmPanel, kc,
                    out + m0 * out_stride + column, out_stride, mc, std::min(kGemmPanel, n - column), k0 > 0);
            }
        }
    }
}

}  // namespace orvane::memory
