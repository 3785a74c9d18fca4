#include "memory/packed_gemm.h"

#include <immintrin.h>

#include <algorithm>
#include <vector>

namespace orvane::memory {

namespace {

// A product runs its whole depth at once, panel by panel, over blocks of
// kRowBlock rows: each panel then streams from L3 or memory once per row
// block, in the order it is stored, fetched ahead while the kernel works,
// and each output is written once. Against slices of 256 deep this ran 256
// tokens a tenth and 2,048 rows a fifth faster (AVX-512 and AVX2, one thread).
constexpr std::size_t kRowBlock = 96;
// How far ahead of its use a panel row is fetched when streaming from memory.
constexpr std::size_t kPrefetchAhead = 32 * kGemmPanel;

// c[rows × width] = a[rows × kc] · b[kc × kGemmPanel], width ≤ kGemmPanel;
// a is packed depth-major (a[k·rows + m]), so a step reads its rows' values
// from one line. With `prefetch` the step fetches b's row kPrefetchAhead on
// into L1; with `next` it also fetches `next_lines` lines of another panel
// into L2, from `next` on, spread evenly over its steps, so that memory
// streams while the kernel works on what is already near.
using MicroKernel = void (*)(const float* a, std::size_t rows, const float* b, std::size_t kc, float* c,
                             std::size_t ldc, std::size_t width, bool prefetch, const float* next,
                             std::size_t next_lines);

template <int MR, bool Prefetch, int NextLines>
__attribute__((target("avx512f"), always_inline)) inline void block_avx512(const float* a, const float* b,
                                                                           std::size_t kc, float* c,
                                                                           std::size_t ldc, std::size_t width,
                                                                           const float* next,
                                                                           std::size_t next_step) {
    __m512 acc[MR][2];
#pragma GCC unroll 16
    for (int m = 0; m < MR; ++m) {
        acc[m][0] = _mm512_setzero_ps();
        acc[m][1] = _mm512_setzero_ps();
    }
    for (std::size_t k = 0; k < kc; ++k) {
        if constexpr (Prefetch) {
            _mm_prefetch(reinterpret_cast<const char*>(b + k * kGemmPanel + kPrefetchAhead), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(b + k * kGemmPanel + kPrefetchAhead + 16),
                         _MM_HINT_T0);
        }
        if constexpr (NextLines == 1) {
            _mm_prefetch(reinterpret_cast<const char*>(next + (k * next_step >> 16) * 16), _MM_HINT_T1);
        }
        if constexpr (NextLines == 2) {
            _mm_prefetch(reinterpret_cast<const char*>(next + k * 32), _MM_HINT_T1);
            _mm_prefetch(reinterpret_cast<const char*>(next + k * 32 + 16), _MM_HINT_T1);
        }
        const __m512 b0 = _mm512_loadu_ps(b + k * kGemmPanel);
        const __m512 b1 = _mm512_loadu_ps(b + k * kGemmPanel + 16);
#pragma GCC unroll 16
        for (int m = 0; m < MR; ++m) {
            const __m512 x = _mm512_set1_ps(a[k * MR + m]);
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
        _mm512_mask_storeu_ps(row, low, acc[m][0]);
        _mm512_mask_storeu_ps(row + 16, high, acc[m][1]);
    }
}

template <int MR>
__attribute__((target("avx512f"))) void rows_avx512(const float* a, const float* b, std::size_t kc, float* c,
                                                    std::size_t ldc, std::size_t width, bool prefetch,
                                                    const float* next, std::size_t next_lines) {
    if (next == nullptr || next_lines == 0) {
        return prefetch ? block_avx512<MR, true, 0>(a, b, kc, c, ldc, width, next, 0)
                        : block_avx512<MR, false, 0>(a, b, kc, c, ldc, width, next, 0);
    }
    if (next_lines < 2 * kc) {
        const std::size_t step = (next_lines << 16) / kc;
        return prefetch ? block_avx512<MR, true, 1>(a, b, kc, c, ldc, width, next, step)
                        : block_avx512<MR, false, 1>(a, b, kc, c, ldc, width, next, step);
    }
    return prefetch ? block_avx512<MR, true, 2>(a, b, kc, c, ldc, width, next, 0)
                    : block_avx512<MR, false, 2>(a, b, kc, c, ldc, width, next, 0);
}

__attribute__((target("avx512f"))) void kernel_avx512(const float* a, std::size_t rows, const float* b,
                                                      std::size_t kc, float* c, std::size_t ldc,
                                                      std::size_t width, bool prefetch, const float* next,
                                                      std::size_t next_lines) {
    using Rows = void (*)(const float*, const float*, std::size_t, float*, std::size_t, std::size_t, bool,
                          const float*, std::size_t);
    static constexpr Rows by_rows[] = {nullptr,        rows_avx512<1>, rows_avx512<2>,  rows_avx512<3>,
                                       rows_avx512<4>, rows_avx512<5>, rows_avx512<6>,  rows_avx512<7>,
                                       rows_avx512<8>, rows_avx512<9>, rows_avx512<10>, rows_avx512<11>,
                                       rows_avx512<12>};
    if (rows == 0 || rows > 12) {
        return;
    }
    by_rows[rows](a, b, kc, c, ldc, width, prefetch, next, next_lines);
}

template <int MR, bool Prefetch, int NextLines>
__attribute__((target("avx2,fma"), always_inline)) inline void block_avx2(const float* a, const float* b,
                                                                          std::size_t kc, float* c,
                                                                          std::size_t ldc, std::size_t width,
                                                                          const float* next,
                                                                          std::size_t next_step) {
    __m256 acc[MR][4];
#pragma GCC unroll 16
    for (int m = 0; m < MR; ++m) {
        for (int v = 0; v < 4; ++v) {
            acc[m][v] = _mm256_setzero_ps();
        }
    }
    for (std::size_t k = 0; k < kc; ++k) {
        if constexpr (Prefetch) {
            _mm_prefetch(reinterpret_cast<const char*>(b + k * kGemmPanel + kPrefetchAhead), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(b + k * kGemmPanel + kPrefetchAhead + 16),
                         _MM_HINT_T0);
        }
        if constexpr (NextLines == 1) {
            _mm_prefetch(reinterpret_cast<const char*>(next + (k * next_step >> 16) * 16), _MM_HINT_T1);
        }
        if constexpr (NextLines == 2) {
            _mm_prefetch(reinterpret_cast<const char*>(next + k * 32), _MM_HINT_T1);
            _mm_prefetch(reinterpret_cast<const char*>(next + k * 32 + 16), _MM_HINT_T1);
        }
        __m256 x[MR];
#pragma GCC unroll 16
        for (int m = 0; m < MR; ++m) {
            x[m] = _mm256_broadcast_ss(a + k * MR + m);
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
            row[j] = tmp[j];
        }
    }
}

template <int MR>
__attribute__((target("avx2,fma"))) void rows_avx2(const float* a, const float* b, std::size_t kc, float* c,
                                                   std::size_t ldc, std::size_t width, bool prefetch,
                                                   const float* next, std::size_t next_lines) {
    if (next == nullptr || next_lines == 0) {
        return prefetch ? block_avx2<MR, true, 0>(a, b, kc, c, ldc, width, next, 0)
                        : block_avx2<MR, false, 0>(a, b, kc, c, ldc, width, next, 0);
    }
    if (next_lines < 2 * kc) {
        const std::size_t step = (next_lines << 16) / kc;
        return prefetch ? block_avx2<MR, true, 1>(a, b, kc, c, ldc, width, next, step)
                        : block_avx2<MR, false, 1>(a, b, kc, c, ldc, width, next, step);
    }
    return prefetch ? block_avx2<MR, true, 2>(a, b, kc, c, ldc, width, next, 0)
                    : block_avx2<MR, false, 2>(a, b, kc, c, ldc, width, next, 0);
}

__attribute__((target("avx2,fma"))) void kernel_avx2(const float* a, std::size_t rows, const float* b,
                                                     std::size_t kc, float* c, std::size_t ldc,
                                                     std::size_t width, bool prefetch, const float* next,
                                                     std::size_t next_lines) {
    switch (rows) {
        case 3:
            return rows_avx2<3>(a, b, kc, c, ldc, width, prefetch, next, next_lines);
        case 2:
            return rows_avx2<2>(a, b, kc, c, ldc, width, prefetch, next, next_lines);
        case 1:
            return rows_avx2<1>(a, b, kc, c, ldc, width, prefetch, next, next_lines);
        default:
            return;
    }
}

void kernel_plain(const float* a, std::size_t rows, const float* b, std::size_t kc, float* c, std::size_t ldc,
                  std::size_t width, bool /*prefetch*/, const float* /*next*/, std::size_t /*next_lines*/) {
    for (std::size_t m = 0; m < rows; ++m) {
        float acc[kGemmPanel] = {};
        for (std::size_t k = 0; k < kc; ++k) {
            const float x = a[k * rows + m];
            for (std::size_t j = 0; j < kGemmPanel; ++j) {
                acc[j] += x * b[k * kGemmPanel + j];
            }
        }
        float* row = c + m * ldc;
        for (std::size_t j = 0; j < width; ++j) {
            row[j] = acc[j];
        }
    }
}

// The most rows one micro-kernel call keeps in registers.
std::size_t kernel_rows(GemmKernel kernel) {
    switch (kernel) {
        case GemmKernel::Avx512:
            return 12;
        case GemmKernel::Avx2:
            return 3;
        case GemmKernel::Plain:
            break;
    }
    return 4;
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
        float* panel = packed + packed_index(k, column, 0);
        const float* row = rows + c * k;
        for (std::size_t i = 0; i < k; ++i) {
            panel[i * kGemmPanel] = row[i];
        }
    }
}

void PackedRows::lay_out(GemmKernel kernel, std::size_t rows, std::size_t k) {
    kernel_ = kernel;
    rows_ = rows;
    k_ = k;
    // Row blocks as even as can be: 16 rows run as two of 8, not 12 and a weak 4.
    const std::size_t most = kernel_rows(kernel);
    blocks_.clear();
    row_blocks_.clear();
    // Row block by row block, each micro-block depth-major: the order the
    // product reads them in.
    std::size_t offset = 0;
    for (std::size_t m0 = 0; m0 < rows; m0 += kRowBlock) {
        const std::size_t mc = std::min(kRowBlock, rows - m0);
        const std::size_t count = (mc + most - 1) / most;
        row_blocks_.push_back({m0, blocks_.size(), count});
        for (std::size_t b = 0, m = 0; b < count; ++b) {
            const std::size_t size = (mc - m) / (count - b) + ((mc - m) % (count - b) != 0 ? 1 : 0);
            blocks_.push_back({m, size, m0 + m, offset});
            m += size;
            offset += size * k;
        }
    }
    // Grown only: a resize to the size of each product in turn zeroed the
    // part beyond the last one's.
    if (data_.size() < rows * k) {
        data_.resize(rows * k);
    }
}

void PackedRows::pack_block(std::size_t index, const float* in, std::size_t in_stride) {
    const Block& block = blocks_[index];
    float* target = data_.data() + block.offset;
    for (std::size_t r = 0; r < block.count; ++r) {
        const float* source = in + (block.start + r) * in_stride;
        for (std::size_t i = 0; i < k_; ++i) {
            target[i * block.count + r] = source[i];
        }
    }
}

void PackedRows::pack(GemmKernel kernel, const float* in, std::size_t rows, std::size_t in_stride,
                      std::size_t k) {
    lay_out(kernel, rows, k);
    for (std::size_t b = 0; b < blocks_.size(); ++b) {
        pack_block(b, in, in_stride);
    }
}

void packed_product(const PackedRows& in, const float* packed, std::size_t n, std::size_t first,
                    std::size_t last, float* out, std::size_t out_stride) {
    const MicroKernel run = micro_kernel(in.kernel_);
    const std::size_t k = in.k_;
    const float* a = in.data_.data();
    for (const PackedRows::RowBlock& row_block : in.row_blocks_) {
        const PackedRows::Block* blocks = in.blocks_.data() + row_block.first_block;
        const std::size_t count = row_block.block_count;
        for (std::size_t p = first; p < last; ++p) {
            const std::size_t column = p * kGemmPanel;
            const float* panel = packed + packed_index(k, column, 0);
            // The blocks share out fetching the range's next panel into L2,
            // each an even part: it would come from L3 or memory otherwise,
            // as a large product's weights do not fit in L2, and the fetch
            // spread over the whole panel keeps memory streaming while the
            // kernel works (fetched by the first blocks alone, a query of 16
            // tokens stalled on them and then computed with memory idle).
            // The first block alone fetches this panel into L1.
            const float* next = p + 1 < last ? packed + packed_index(k, column + kGemmPanel, 0) : nullptr;
            const std::size_t lines = 2 * k;
            const float* slice = a;
            for (std::size_t b = 0; b < count; ++b) {
                const PackedRows::Block& block = blocks[b];
                const std::size_t from = lines * b / count;
                const std::size_t to = lines * (b + 1) / count;
                const float* share = next != nullptr ? next + from * 16 : nullptr;
                run(slice, block.count, panel, k, out + (row_block.row + block.row) * out_stride + column,
                    out_stride, std::min(kGemmPanel, n - column), b == 0, share, to - from);
                slice += block.count * k;
            }
        }
        for (std::size_t b = 0; b < count; ++b) {
            a += blocks[b].count * k;
        }
    }
}

void packed_product(GemmKernel kernel, const float* in, std::size_t rows, std::size_t in_stride,
                    const float* packed, std::size_t k, std::size_t n, std::size_t first, std::size_t last,
                    float* out, std::size_t out_stride) {
    thread_local PackedRows rows_of;
    rows_of.pack(kernel, in, rows, in_stride, k);
    packed_product(rows_of, packed, n, first, last, out, out_stride);
}

}  // namespace orvane::memory
